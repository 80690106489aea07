// One entry of the server's event log (`Event`) and its loader from the
// server's JSON records (`EventSchema`).
//
// `Event` is a host class with one slot per member: a plain mutable record
// that compares and orders by its members in declaration order and is
// unhashable, as mutable records with value equality are.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "python/support/host_class.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python::event {
namespace {

constexpr char kModule[] = "vimzo.event";

// The members, in the order the constructor takes them and records compare.
constexpr std::array<const char*, 11> kMembers = {"action",
                                                  "id",
                                                  "changes",
                                                  "client_app_name",
                                                  "container_expired_at",
                                                  "container_id",
                                                  "container_modified_at",
                                                  "container_type",
                                                  "date",
                                                  "related_user_id",
                                                  "type"};

py::tuple Members(const py::handle& self) {
  py::tuple values(kMembers.size());
  for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = self.attr(kMembers[i]);
  return values;
}

// Compares the member tuples of two records of one class; any other pair is
// NotImplemented, so that the host tries the other side and then decides.
py::object Compare(const py::handle& self, const py::handle& other, int op) {
  if (py::type::of(self).ptr() != py::type::of(other).ptr()) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  PyObject* result = PyObject_RichCompare(Members(self).ptr(), Members(other).ptr(), op);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::str Repr(const py::handle& self) {
  // A record reached again through its own members shows as "...".
  const int entered = Py_ReprEnter(self.ptr());
  if (entered != 0) {
    if (entered < 0) throw py::error_already_set();
    return py::str("...");
  }
  try {
    // Joined by the host: a representation may hold any text, lone
    // surrogates included.
    py::list parts;
    for (const char* member : kMembers) {
      parts.append(py::str("{}={!r}").format(member, self.attr(member)));
    }
    py::str text = py::str("{}({})").format(py::type::of(self).attr("__qualname__"),
                                            py::str(", ").attr("join")(parts));
    Py_ReprLeave(self.ptr());
    return text;
  } catch (...) {
    Py_ReprLeave(self.ptr());
    throw;
  }
}

template <typename F, typename... Extra>
void SetMethod(const py::object& cls, const char* name, F&& fn, const Extra&... extra) {
  // pybind11 takes a function named "__init__" for a constructor of one of
  // its own classes, which this is not.
  const char* function_name = std::string_view(name) == "__init__" ? "_init" : name;
  cls.attr(name) =
      py::cpp_function(std::forward<F>(fn), py::name(function_name), py::is_method(cls), extra...);
}

void RegisterEvent(py::module_& m) {
  py::tuple slots(kMembers.size() + 1);
  for (std::size_t i = 0; i < kMembers.size(); ++i) slots[i] = py::str(kMembers[i]);
  slots[kMembers.size()] = py::str("__weakref__");
  py::dict namespace_;
  namespace_["__slots__"] = slots;
  // Mutable, with value equality: not hashable.
  namespace_["__hash__"] = py::none();
  py::object cls = MakeHostClass("Event", HostType(&PyBaseObject_Type), kModule,
                                 "One entry of the server's event log.", namespace_);

  // __init__(self, action, id, ...): every member required, by position or
  // by name, stored as given.
  SetMethod(
      cls, "__init__", [](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
        const std::size_t count = kMembers.size();
        if (args.size() > count) {
          throw py::type_error("__init__() takes " + std::to_string(count + 1) +
                               " positional arguments but " + std::to_string(args.size() + 1) +
                               " were given");
        }
        py::tuple values(count);
        std::size_t named_used = 0;
        for (std::size_t i = 0; i < count; ++i) {
          py::str name(kMembers[i]);
          const bool named = kwargs.contains(name);
          if (i < args.size()) {
            if (named) {
              throw py::type_error(std::string("__init__() got multiple values for argument '") +
                                   kMembers[i] + "'");
            }
            values[i] = args[i];
          } else if (named) {
            values[i] = kwargs[name];
            ++named_used;
          } else {
            throw py::type_error(std::string("__init__() missing required argument: '") +
                                 kMembers[i] + "'");
          }
        }
        if (named_used != kwargs.size()) {
          for (auto item : kwargs) {
            // Compared as host text: a name may be any text, lone surrogates
            // included.
            const bool known = std::any_of(kMembers.begin(), kMembers.end(), [&](const char* m) {
              return py::str(m).equal(item.first);
            });
            if (!known) {
              py::object message =
                  py::str("__init__() got an unexpected keyword argument '{}'").format(item.first);
              PyErr_SetObject(PyExc_TypeError, message.ptr());
              throw py::error_already_set();
            }
          }
        }
        for (std::size_t i = 0; i < count; ++i) self.attr(kMembers[i]) = values[i];
      });

  SetMethod(cls, "__repr__", [](const py::object& self) { return Repr(self); });
  const std::array<std::pair<const char*, int>, 6> comparisons = {{{"__eq__", Py_EQ},
                                                                   {"__ne__", Py_NE},
                                                                   {"__lt__", Py_LT},
                                                                   {"__le__", Py_LE},
                                                                   {"__gt__", Py_GT},
                                                                   {"__ge__", Py_GE}}};
  for (const auto& [name, op] : comparisons) {
    const int code = op;
    SetMethod(
        cls, name,
        [code](const py::object& self, const py::object& other) {
          return Compare(self, other, code);
        },
        py::arg("other"));
  }
  m.attr("Event") = cls;
}

void RegisterEventSchema(py::module_& m) {
  py::module_ schema = py::module_::import("vimzo._schema");
  py::dict namespace_;
  namespace_["__module__"] = kModule;
  namespace_["__doc__"] =
      "Loads the server's JSON event records into Event records; load() returns "
      "LoadResult(data, errors).";
  namespace_["load_shape"] = schema.attr("RESULT");
  auto field = [&](const char* member, const char* kind, const char* key, bool allow_none) {
    namespace_[member] =
        schema.attr(kind)(py::arg("allow_none") = allow_none, py::arg("data_key") = key);
  };
  field("action", "String", "action", false);
  field("changes", "Mapping", "changes", true);
  field("client_app_name", "String", "clientAppName", true);
  field("container_expired_at", "DateTime", "containerExpiredAt", true);
  field("container_id", "UUID", "containerId", true);
  field("container_modified_at", "DateTime", "containerModifiedAt", true);
  field("container_type", "String", "containerType", true);
  field("date", "DateTime", "date", false);
  field("id", "Integer", "eventId", false);
  field("related_user_id", "UUID", "relatedUserId", true);
  field("type", "String", "type", false);

  py::object event = m.attr("Event");
  py::cpp_function make_event(
      [event](const py::object&, const py::dict& data) { return event(**data); },
      py::name("make_event"), py::arg("self"), py::arg("data"));
  namespace_["make_event"] = schema.attr("post_load")(make_event);

  py::object base = schema.attr("Schema");
  m.attr("EventSchema") = py::type::of(base)("EventSchema", py::make_tuple(base), namespace_);
}

}  // namespace
}  // namespace vimzo::python::event

VIMZO_MODULE(event, m) {
  m.doc() = "Event records of the server's log and their loader.";
  vimzo::python::event::RegisterEvent(m);
  vimzo::python::event::RegisterEventSchema(m);
}
