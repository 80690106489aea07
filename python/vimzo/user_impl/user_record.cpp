/*
 * Builds a User class at run time that derives from object, and binds it to the module as User.
 * The keys attribute is filled only by the lockbox property's setter. The setter refuses an
 * encrypted lockbox, builds a KeyRing from the lockbox, and only then stores both. `__init__` sets
 * the lockbox through that setter. Equality compares the two instances' attribute dictionaries
 * member by member, which is why the class turns hashing off.
 */
#include <pybind11/pybind11.h>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/vimzo/user_impl/user.h"

namespace vimzo::python::user {
namespace {

constexpr char kEncryptedMessage[] = "Can only accept decrypted key files.";

// Members compare by their own equality, but one object is always equal to
// itself (a value whose own equality says otherwise included).
bool MembersEqual(const py::dict& mine, const py::dict& theirs) {
  // Differing sizes rule out equality at once. With equal sizes, finding every key of mine in
  // theirs means the two key sets match, so no reverse pass is needed.
  if (py::len(mine) != py::len(theirs)) return false;
  for (auto item : mine) {
    if (!theirs.contains(item.first)) return false;
    py::object other = theirs[item.first];
    if (item.second.is(other)) continue;
    if (!item.second.equal(other)) return false;
  }
  return true;
}

}  // namespace

void RegisterUser(py::module_& m) {
  py::object ring_class = py::module_::import("vimzo.crypto.keys").attr("KeyRing");
  py::object cls =
      MakeHostClass("User", HostType(&PyBaseObject_Type), "vimzo.user",
                    "An Vimzo User.\n\n"
                    "Attributes:\n"
                    "    id: the user's id, as the provider layer gave it.\n"
                    "    keys: the KeyRing built from the key file (private keys included).\n"
                    "    lockbox: the Lockbox the keys came from; it must be decrypted when set.");

  // The ring is built before anything is kept, so a refused key file leaves
  // the user as it was.
  py::cpp_function set_lockbox(
      [ring_class](const py::object& self, const py::object& lockbox) {
        // Raise throws, so for an encrypted lockbox the attributes keep their old values.
        if (IsTrue(lockbox.attr("encrypted"))) Raise(PyExc_ValueError, kEncryptedMessage);
        py::object ring = ring_class(py::arg("lockbox") = lockbox);
        self.attr("keys") = ring;
        self.attr("_lockbox") = lockbox;
      },
      py::name("lockbox"), py::is_method(cls), py::arg("value"));
  py::cpp_function get_lockbox(
      [](const py::object& self) -> py::object { return self.attr("_lockbox"); },
      py::name("lockbox"), py::is_method(cls));
  // The built-in property type takes getter, setter, deleter and doc. With no deleter, deleting
  // user.lockbox fails.
  cls.attr("lockbox") = HostType(&PyProperty_Type)(
      get_lockbox, set_lockbox, py::none(),
      "The user's key file as last accepted; it must be decrypted when set.");

  // keys is set to None first. The assignment to lockbox then runs the property setter, which
  // replaces keys with a ring. An encrypted lockbox makes construction itself raise ValueError,
  // after id and keys were already set.
  cls.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::object& id, const py::object& lockbox) {
        self.attr("id") = id;
        self.attr("keys") = py::none();
        self.attr("lockbox") = lockbox;
      },
      py::name("_init"), py::is_method(cls), py::arg("id"), py::arg("lockbox"));

  cls.attr("__eq__") = py::cpp_function(
      [](const py::object& self, const py::object& other) {
        // An instance of a subclass of self's type passes this test. Anything else compares
        // unequal, giving False rather than NotImplemented.
        if (!py::isinstance(other, py::type::of(self))) return false;
        // The dictionaries hold id, keys and _lockbox, so two users are equal only when these
        // compare equal or are the same objects.
        return MembersEqual(self.attr("__dict__"), other.attr("__dict__"));
      },
      py::name("__eq__"), py::is_method(cls), py::arg("other"));
  DefineNotEqual(cls);
  // A class that defines equality is unhashable, as one written in Python is.
  cls.attr("__hash__") = py::none();

  // The id is substituted through str.format, so a user whose id is 7 shows as <User 7>.
  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& self) { return py::str("<User {}>").format(self.attr("id")); },
      py::name("__repr__"), py::is_method(cls));

  m.attr("User") = cls;
}

}  // namespace vimzo::python::user
