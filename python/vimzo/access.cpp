// Access: one user's access to one container: a permission mask, an expiry
// and the container's keys sealed for that user. The record holds, converts,
// seals and compares; the server enforces the permissions.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/iso_time.h"
#include "python/support/logging.h"
#include "python/support/module.h"
#include "python/support/provider_scope.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

struct Bound {
  py::object permissions;
  py::object seal;
  py::object uuid;
  py::object datetime_type;
  py::object utc;
  Logger log;
};
using SharedBound = std::shared_ptr<const Bound>;

// The members compared by equality, in the order of its DEBUG lines.
constexpr const char* kCompared[] = {"user_id",     "key_blob",    "created_at", "created_by",
                                     "modified_at", "modified_by", "expiration", "permissions"};

py::object Permissions(const Bound& bound, const py::object& permissions) {
  if (permissions.is_none()) return bound.permissions();
  if (py::isinstance(permissions, bound.permissions)) return permissions;
  // bool is an int here too: True grants container.download alone.
  if (PyLong_Check(permissions.ptr())) return bound.permissions(py::arg("value") = permissions);
  Raise(PyExc_ValueError, "Cannot set permissions");
}

// None, a date-time as given, or ISO 8601 text read with its offset (UTC
// when it carries none).
py::object ToDateTime(const Bound& bound, const py::object& value, const char* name) {
  return ToDateTimeMember(value, name, bound.datetime_type, bound.utc);
}

// A new seal of the container's keys from the logged-in user for `user_id`,
// kept in `_key_blob`. The provider layer is reached only now, inside its
// scope, which is left also when an error passes through it.
py::object LazySeal(const Bound& bound, const py::object& self) {
  py::object get = py::module_::import("vimzo.providers").attr("get");
  InScope(get, [&bound, &self](const py::object& provider) {
    py::object sender = provider.attr("session").attr("user");
    BareAssert(!sender.is_none());
    // Read one by one, in this order: the container once for each of the two.
    py::object container_id = self.attr("container").attr("id");
    py::object container_keys = self.attr("container").attr("container_keys");
    py::object sender_keys = sender.attr("keys");
    py::object recip_keys = provider.attr("keys").attr("get")(self.attr("user_id"));
    self.attr("_key_blob") = bound.seal(
        py::arg("container_id") = container_id, py::arg("container_keys") = container_keys,
        py::arg("sender_keys") = sender_keys, py::arg("recip_keys") = recip_keys);
    return py::object(py::none());
  });
  // None when the scope swallowed a failure.
  return self.attr("_key_blob");
}

bool Equal(const Bound& bound, const py::object& self, const py::object& other) {
  const int instance = PyObject_IsInstance(other.ptr(), py::type::of(self).ptr());
  if (instance < 0) throw py::error_already_set();
  if (instance == 0) return false;
  const bool trace = OwnLevelIsDebug("vimzo");
  if (trace) bound.log.Debug("Comparing Access Equality");
  // Every member is read, so that both records end up with their seals kept.
  return EveryMemberEqual(self, other, kCompared, [&](const char* name, bool same) {
    if (trace) bound.log.Debug("%s %s", name, py::bool_(same));
  });
}

py::object Property(const py::object& get, const py::object& set, const char* doc) {
  return HostType(&PyProperty_Type)(get, set, py::none(), doc);
}

// created_at and modified_at over `_created_at` and `_modified_at`.
py::object TimeProperty(const SharedBound& bound, const char* name, const char* stored) {
  return Property(
      py::cpp_function([stored](const py::object& self) -> py::object { return self.attr(stored); },
                       py::name(name)),
      py::cpp_function(
          [bound, name, stored](const py::object& self, const py::object& value) {
            self.attr(stored) = ToDateTime(*bound, value, name);
          },
          py::name(name)),
      "A date-time, or None; ISO 8601 text is read with its offset, as UTC without one.");
}

// created_by and modified_by over `_created_by` and `_modified_by`.
py::object UserProperty(const SharedBound& bound, const char* name, const char* stored) {
  return Property(
      py::cpp_function([stored](const py::object& self) -> py::object { return self.attr(stored); },
                       py::name(name)),
      py::cpp_function(
          [bound, stored](const py::object& self, const py::object& value) {
            self.attr(stored) = value.is_none() ? value : bound->uuid(value);
          },
          py::name(name)),
      "A user's UUID, or None.");
}

void RegisterAccess(py::module_& m, const SharedBound& bound) {
  py::object cls = MakeHostClass(
      "Access", HostType(&PyBaseObject_Type), "vimzo.access",
      "One user's access to one container: `user_id`, `permissions`, `expiration` (None for "
      "never) and `key_blob`, the container's keys sealed for that user. The owner of the "
      "access list sets `container` before the seal is first read.");

  cls.attr("__init__") = py::cpp_function(
      [bound](const py::object& self, const py::object& user_id, const py::object& permissions,
              const py::object& expiration, const py::object& key) {
        self.attr("_key_blob") = py::none();
        self.attr("user_id") = user_id;
        self.attr("permissions") = py::none();
        for (const char* name : {"created_at", "created_by", "modified_at", "modified_by"}) {
          self.attr(name) = py::none();
        }
        self.attr("permissions") = Permissions(*bound, permissions);
        if (!expiration.is_none() && !py::isinstance(expiration, bound->datetime_type)) {
          Raise(PyExc_ValueError, "expiration must be a datetime if provided");
        }
        self.attr("expiration") = expiration;
        // Without a key the seal is built on first read.
        if (IsTrue(key)) self.attr("key_blob") = key;
      },
      // Not "__init__": pybind11 would take a function of that name for a
      // constructor of one of its own classes.
      py::name("_init"), py::is_method(cls), py::arg("user_id"),
      py::arg("permissions") = py::none(), py::arg("expiration") = py::none(),
      py::arg("key") = py::none());

  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& self) {
        return py::str("<Access Expires={} {}>")
            .format(self.attr("expiration"), self.attr("permissions"));
      },
      py::name("__repr__"), py::is_method(cls));

  cls.attr("__eq__") =
      py::cpp_function([bound](const py::object& self,
                               const py::object& other) { return Equal(*bound, self, other); },
                       py::name("__eq__"), py::is_method(cls), py::arg("other"));
  DefineNotEqual(cls);
  // Records compare by members, so they are not hashable.
  cls.attr("__hash__") = py::none();

  cls.attr("key_blob") = Property(
      py::cpp_function(
          [bound](const py::object& self) {
            py::object kept = self.attr("_key_blob");
            return kept.is_none() ? LazySeal(*bound, self) : kept;
          },
          py::name("key_blob")),
      py::cpp_function(
          [bound](const py::object& self, const py::object& key) {
            self.attr("_key_blob") = bound->seal(py::arg("seal_data") = key);
          },
          py::name("key_blob")),
      "The SEAL of the container's keys for `user_id`. Read: the kept seal, built first from "
      "`container` and the logged-in user's keys when none is kept. Write: base64 text of a "
      "sealed message.");

  cls.attr("created_at") = TimeProperty(bound, "created_at", "_created_at");
  cls.attr("modified_at") = TimeProperty(bound, "modified_at", "_modified_at");
  cls.attr("created_by") = UserProperty(bound, "created_by", "_created_by");
  cls.attr("modified_by") = UserProperty(bound, "modified_by", "_modified_by");

  m.attr("Access") = cls;
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(access, m) {
  using namespace vimzo::python;
  m.doc() = "Access records: Access.";

  auto bound = std::make_shared<Bound>();
  bound->permissions = py::module_::import("vimzo.permissions").attr("Permissions");
  bound->seal = py::module_::import("vimzo.crypto.seal").attr("SEAL");
  bound->uuid = py::module_::import("vimzo.utils").attr("UUID");
  py::module_ datetime = py::module_::import("datetime");
  bound->datetime_type = datetime.attr("datetime");
  bound->utc = datetime.attr("timezone").attr("utc");
  bound->log = Logger("vimzo.access");

  m.attr("Permissions") = bound->permissions;
  m.attr("SEAL") = bound->seal;
  m.attr("UUID") = bound->uuid;
  m.attr("datetime") = bound->datetime_type;
  m.attr("log") = bound->log.object();
  RegisterAccess(m, bound);
}
