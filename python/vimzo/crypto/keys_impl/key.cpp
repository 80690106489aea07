/*
 * Exposes P-384 keys to Python. RegisterKeys builds a slot-free KeyType class holding the two kind
 * names, a Key class constructed from PEM text, and AuthKey and DerivationKey subclasses whose
 * constructors each generate a fresh pair. Key state lives in a C++ Key struct; its four members
 * are reached through checked accessors and traced for cycle collection. Equality compares class,
 * kind and activity, then key numbers. Key material is loaded or generated through the crypto
 * module captured at registration.
 */
#include <pybind11/pybind11.h>

#include "python/support/checks.h"
#include "python/support/cycles.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/vimzo/crypto/keys_impl/keys.h"

namespace vimzo::python::keys {
namespace {

constexpr char kBothMessage[] = "Provide either private or public key material, not both.";

// Builds a key from PEM text. An empty text counts as absent.
Key FromPem(const py::module_& crypto, const py::object& key_type, const py::object& private_pem,
            const py::object& public_pem) {
  // IsTrue follows Python truth, so None and empty text both count as absent; a key given neither
  // part holds None for both.
  bool has_private = IsTrue(private_pem);
  bool has_public = IsTrue(public_pem);
  if (has_private && has_public) Raise(PyExc_ValueError, kBothMessage);
  // Every PEM-built key starts active. The kind is stored as given, not checked against KeyType.
  Key key{key_type, py::bool_(true), py::none(), py::none()};
  if (has_private) key.private_key = crypto.attr("p384").attr("load_pem_private_key")(private_pem);
  if (has_public) key.public_key = crypto.attr("p384").attr("load_pem_public_key")(public_pem);
  // When a private key is given, the public part is taken from it rather than from any separate
  // text.
  if (has_private) key.public_key = key.private_key.attr("public_key")();
  return key;
}

// Generation goes through crypto.ec on SECP384R1 at call time, using whatever crypto.backend holds
// then.
template <typename T>
T Fresh(const py::module_& crypto, const char* key_type) {
  T key;
  key.type = py::str(key_type);
  key.active = py::bool_(true);
  py::object ec = crypto.attr("ec");
  key.private_key = ec.attr("generate_private_key")(ec.attr("SECP384R1")(), crypto.attr("backend"));
  key.public_key = key.private_key.attr("public_key")();
  return key;
}

// Keys are equal only when of the very same class, kind and activity, and
// then by the numbers of the parts they hold; a key holding neither part
// equals nothing, itself included.
bool Equals(const py::handle& self, const py::handle& other) {
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return false;
  // When other has no built state it compares unequal, but self's state is still copied first.
  const Key* b_state = StateIfBuilt<Key>(other);
  // Copies: the comparisons run host code that may rebind the members.
  Key a = StateOf<Key>(self);
  if (b_state == nullptr) return false;
  Key b = *b_state;
  if (!a.type.equal(b.type)) return false;
  if (!a.active.equal(b.active)) return false;
  bool a_private = !a.private_key.is_none();
  bool b_private = !b.private_key.is_none();
  // When both hold private keys, the private numbers alone decide, and the public parts are not
  // compared.
  if (a_private && b_private) {
    return a.private_key.attr("private_numbers")().equal(b.private_key.attr("private_numbers")());
  }
  // One side private and the other not means unequal. Example: a full pair and a key holding only
  // its public half compare unequal.
  if (a_private != b_private) return false;
  if (!a.public_key.is_none() && !b.public_key.is_none()) {
    return a.public_key.attr("public_numbers")().equal(b.public_key.attr("public_numbers")());
  }
  return false;
}

// A plain data member, read and written through the checked state.
template <typename Class>
void Member(Class& cls, const char* name, py::object Key::*member) {
  // Both the getter and the setter reach the C++ state through StateOf on each access. The setter
  // stores any object unchecked.
  cls.def_property(
      name, [member](const py::object& self) { return StateOf<Key>(self).*member; },
      [member](const py::object& self, const py::object& value) {
        StateOf<Key>(self).*member = value;
      });
}

// Members may be set to anything, the key itself included.
template <typename State>
py::custom_type_setup KeyCycles() {
  // All four members are listed, so a key set as its own member can still be reclaimed.
  return CollectCycles<State, &Key::type, &Key::active, &Key::private_key, &Key::public_key>();
}

}  // namespace

void RegisterKeys(py::module_& m, const py::module_& crypto) {
  // KeyType gets empty __slots__ and only two string constants; nothing here instantiates it.
  py::dict key_type_namespace;
  key_type_namespace["__slots__"] = py::tuple();
  key_type_namespace["AUTH"] = kAuth;
  key_type_namespace["DERIVATION"] = kDerivation;
  m.attr("KeyType") = MakeHostClass("KeyType", HostType(&PyBaseObject_Type), "vimzo.crypto.keys",
                                    "The two kinds of key; the same texts key the key file's JSON.",
                                    key_type_namespace);

  // dynamic_attr lets ring code attach index and user_id to each key.
  py::class_<Key> key_class(m, "Key", py::dynamic_attr(), KeyCycles<Key>(),
                            "One P-384 key pair, or a public key alone, of one kind.");
  key_class.def(py::init([crypto](const py::object& key_type, const py::object& private_pem,
                                  const py::object& public_pem) {
                  return FromPem(crypto, key_type, private_pem, public_pem);
                }),
                py::arg("key_type"), py::arg("private") = py::none(),
                py::arg("public") = py::none());
  Member(key_class, "type", &Key::type);
  Member(key_class, "active", &Key::active);
  Member(key_class, "private", &Key::private_key);
  Member(key_class, "public", &Key::public_key);
  key_class
      .def("__eq__",
           [](const py::object& self, const py::object& other) { return Equals(self, other); })
      .def("__ne__", [](const py::object& self,
                        const py::object& other) { return !IsTrue(self.attr("__eq__")(other)); })
      // Shows which parts are held, never the keys themselves.
      .def("__repr__", [](const py::object& self) {
        const Key& key = StateOf<Key>(self);
        return py::str("<{} Private: {} Public: {}>")
            .format(key.type, !key.private_key.is_none(), !key.public_key.is_none());
      });

  // The subclasses add no members; only their constructors differ, each generating a pair of its
  // own kind.
  py::class_<AuthKey, Key>(m, "AuthKey", py::dynamic_attr(), KeyCycles<AuthKey>(),
                           "A fresh P-384 signing key pair.")
      .def(py::init([crypto] { return Fresh<AuthKey>(crypto, kAuth); }));
  py::class_<DerivationKey, Key>(m, "DerivationKey", py::dynamic_attr(), KeyCycles<DerivationKey>(),
                                 "A fresh P-384 key-agreement key pair.")
      .def(py::init([crypto] { return Fresh<DerivationKey>(crypto, kDerivation); }));
}

}  // namespace vimzo::python::keys
