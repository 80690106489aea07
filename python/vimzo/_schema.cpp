// A small record-schema facility: a schema class declares typed fields (each
// with its null rule and the record key it reads) and pre-load and post-load
// steps; loading checks and converts each record field by field.
//
// Loading a list, `Schema(many=True).load(records)`:
//   1. each pre-load step runs in declaration order, on the whole list with
//      `many` (pass_many=True) or on each record alone;
//   2. each record is checked: a key that the record lacks is left out, a key
//      that no field reads is ignored, a null is kept only where the field
//      allows it, every other value is converted to the field's kind;
//   3. with no error at all, each post-load step runs as in 1 and `data` is
//      what the last step returned; with any error, no post-load step runs
//      and `data` is the loaded records as plain dicts without the failed
//      fields.
// `errors` maps the position of each failing record (from 0) to a dict from
// the record key that was read to a list of messages; a single-record load
// maps the keys directly. Input that is not a record (or, with many, not a
// list of records) is reported under the key "_schema". Exceptions raised by
// the steps themselves propagate unchanged.
//
// Each schema class declares the shape of its result in `load_shape`:
// RESULT (the default) returns `LoadResult(data, errors)` and reports field
// errors there; DATA returns `data` itself and raises ValidationError (a
// ValueError carrying `errors` and the partly loaded `data`) on any error,
// since a caller that takes the data alone has nowhere to find them.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/module.h"
#include "python/vimzo/_schema_impl/fields.h"

namespace py = pybind11;

namespace vimzo::python::schema {
namespace {

constexpr char kInvalidInputMessage[] = "Invalid input type.";
constexpr char kSchemaErrorKey[] = "_schema";
constexpr char kPreLoad[] = "pre_load";
constexpr char kPostLoad[] = "post_load";
constexpr char kShapeResult[] = "result";
constexpr char kShapeData[] = "data";
constexpr char kShapeAttribute[] = "load_shape";

// A load step declared on a schema class. As a class attribute it reads back
// as the function bound to the schema instance, so steps stay callable as
// ordinary methods.
struct Hook {
  py::object fn;
  std::string stage;
  bool pass_many;
};

py::list Messages(const char* message) {
  py::list messages;
  messages.append(message);
  return messages;
}

bool IsMapping(const py::handle& value) {
  return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// A list of records: iterable, and neither a record nor text nor bytes.
bool IsRecordList(const py::handle& value) {
  if (IsMapping(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    return false;
  }
  return py::isinstance(value, py::module_::import("collections.abc").attr("Iterable"));
}

// Checks and converts one record; failures go into `errors`.
py::dict LoadRecord(const py::dict& fields, const py::handle& record, py::dict& errors) {
  py::dict loaded;
  if (!IsMapping(record)) {
    errors[kSchemaErrorKey] = Messages(kInvalidInputMessage);
    return loaded;
  }
  for (auto item : fields) {
    const Field& field = StateOf<Field>(item.second);
    py::object key =
        field.data_key.is_none() ? py::reinterpret_borrow<py::object>(item.first) : field.data_key;
    if (!record.contains(key)) continue;
    py::object value = record[key];
    if (value.is_none()) {
      if (field.allow_none) {
        loaded[item.first] = py::none();
      } else {
        errors[key] = Messages(kNullMessage);
      }
      continue;
    }
    Conversion converted = Convert(field, value);
    if (converted.error != nullptr) {
      errors[key] = Messages(converted.error);
    } else {
      loaded[item.first] = converted.value;
    }
  }
  return loaded;
}

py::object RunSteps(const py::object& self, const char* stage, py::object data, bool many) {
  py::list hooks = py::type::of(self).attr("_hooks");
  for (auto handle : hooks) {
    const Hook& hook = StateOf<Hook>(handle);
    if (hook.stage != stage) continue;
    if (hook.pass_many) {
      data = hook.fn(self, data, many);
    } else if (many) {
      py::list each;
      for (auto record : data) each.append(hook.fn(self, record));
      data = std::move(each);
    } else {
      data = hook.fn(self, data);
    }
  }
  return data;
}

// True for DATA, false for RESULT; any other declaration is a TypeError.
bool ReturnsDataAlone(const py::handle& cls) {
  py::object shape = cls.attr(kShapeAttribute);
  if (shape.equal(py::str(kShapeData))) return true;
  if (shape.equal(py::str(kShapeResult))) return false;
  Raise(PyExc_TypeError, std::string(kShapeAttribute) + " must be RESULT ('" + kShapeResult +
                             "') or DATA ('" + kShapeData + "'), not " +
                             py::repr(shape).cast<std::string>());
}

struct LoadTypes {
  py::object result;
  py::object validation_error;
};

py::object Load(const py::object& self, py::object data, const py::object& many_arg,
                const LoadTypes& types) {
  const bool data_alone = ReturnsDataAlone(py::type::of(self));
  bool many = IsTrue(many_arg.is_none() ? self.attr("many") : many_arg);
  // A copy that owns the names and fields it is walked by: the records' own
  // methods run meanwhile and may change the class's table.
  py::dict fields = py::type::of(self).attr("_declared_fields").attr("copy")();

  data = RunSteps(self, kPreLoad, std::move(data), many);

  py::dict errors;
  py::object loaded;
  if (many) {
    py::list records;
    if (!IsRecordList(data)) {
      errors[kSchemaErrorKey] = Messages(kInvalidInputMessage);
    } else {
      Py_ssize_t position = 0;
      for (auto record : data) {
        py::dict record_errors;
        records.append(LoadRecord(fields, record, record_errors));
        if (!record_errors.empty()) errors[py::int_(position)] = record_errors;
        ++position;
      }
    }
    loaded = std::move(records);
  } else {
    loaded = LoadRecord(fields, data, errors);
  }
  if (!errors.empty()) {
    if (!data_alone) return types.result(loaded, errors);
    py::object error =
        types.validation_error(py::str("Failed to load: {!r}").format(errors), errors, loaded);
    PyErr_SetObject(types.validation_error.ptr(), error.ptr());
    throw py::error_already_set();
  }

  loaded = RunSteps(self, kPostLoad, std::move(loaded), many);
  if (data_alone) return loaded;
  return types.result(loaded, py::dict());
}

// Collects the fields and load steps of a schema class and its bases, bases
// first, each in declaration order; a name redefined lower down replaces (or,
// as a plain attribute, removes) what a base declared under it.
void CollectDeclarations(const py::object& cls) {
  ReturnsDataAlone(cls);
  py::dict fields;
  py::dict hooks;
  py::list mro = cls.attr("__mro__");
  for (Py_ssize_t i = static_cast<Py_ssize_t>(mro.size()) - 1; i >= 0; --i) {
    py::object namespace_ = mro[i].attr("__dict__");
    for (auto name : namespace_) {
      py::object value = namespace_[name];
      if (py::isinstance<Field>(value)) {
        fields[name] = value;
      } else if (py::isinstance<Hook>(value)) {
        hooks[name] = value;
      } else {
        if (fields.contains(name)) PyDict_DelItem(fields.ptr(), name.ptr());
        if (hooks.contains(name)) PyDict_DelItem(hooks.ptr(), name.ptr());
      }
    }
  }
  cls.attr("_declared_fields") = fields;
  py::list hook_list;
  for (auto item : hooks) hook_list.append(item.second);
  cls.attr("_hooks") = hook_list;
}

// `pre_load(fn, pass_many=...)` or, without fn, a decorator.
py::object MakeHookDecorator(const char* stage, const py::object& fn, bool pass_many) {
  std::string stage_name = stage;
  if (!fn.is_none()) return py::cast(Hook{fn, stage_name, pass_many});
  return py::cpp_function([stage_name, pass_many](const py::object& f) {
    return Hook{f, stage_name, pass_many};
  });
}

}  // namespace
}  // namespace vimzo::python::schema

VIMZO_MODULE(_schema, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::schema;
  m.doc() = "Record schemas: typed fields, null rules, pre-load and post-load steps.";

  py::class_<Field>(m, "Field")
      .def_property_readonly(
          "kind", [](const py::object& self) { return KindName(StateOf<Field>(self).kind); })
      .def_property_readonly("allow_none",
                             [](const py::object& self) { return StateOf<Field>(self).allow_none; })
      .def_property_readonly("data_key",
                             [](const py::object& self) { return StateOf<Field>(self).data_key; })
      .def("__repr__", [](const py::object& self) {
        const Field& f = StateOf<Field>(self);
        return py::str("<Field {} allow_none={} data_key={!r}>")
            .format(KindName(f.kind), f.allow_none, f.data_key);
      });

  auto define_kind = [&m](const char* name, Kind kind, const char* doc) {
    m.def(
        name,
        [kind](bool allow_none, const py::object& data_key) {
          return Field{kind, allow_none, data_key};
        },
        py::kw_only(), py::arg("allow_none") = false, py::arg("data_key") = py::none(), doc);
  };
  define_kind("Integer", Kind::kInteger,
              "An integer; integral numbers and decimal text convert, truth values do not.");
  define_kind("String", Kind::kText, "Text only.");
  define_kind("Boolean", Kind::kBoolean, "True or False; the numbers 0 and 1 convert.");
  define_kind("Raw", Kind::kRaw, "Any value, passed on unchanged.");
  define_kind("Mapping", Kind::kMapping, "A mapping (a JSON object), passed on unchanged.");
  define_kind("DateTime", Kind::kDateTime,
              "A datetime, or ISO 8601 text; an offset in the text is kept.");
  define_kind("UUID", Kind::kUuid, "A UUID, or its text form.");

  py::object method_type = py::module_::import("types").attr("MethodType");
  py::class_<Hook>(m, "Hook")
      .def_property_readonly("fn", [](const py::object& self) { return StateOf<Hook>(self).fn; })
      // What it wraps, as call wrappers name it; the module that defines the
      // hook puts its own signed function there once it has loaded.
      .def_property(
          "__wrapped__", [](const py::object& self) { return StateOf<Hook>(self).fn; },
          [](const py::object& self, const py::object& fn) { StateOf<Hook>(self).fn = fn; })
      .def_property_readonly("stage",
                             [](const py::object& self) { return StateOf<Hook>(self).stage; })
      .def_property_readonly("pass_many",
                             [](const py::object& self) { return StateOf<Hook>(self).pass_many; })
      .def(
          "__get__",
          [method_type](const py::object& self, const py::object& instance, const py::object&) {
            const Hook& hook = StateOf<Hook>(self);
            return instance.is_none() ? hook.fn : method_type(hook.fn, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__repr__", [](const py::object& self) {
        const Hook& hook = StateOf<Hook>(self);
        return py::str("<Hook {} pass_many={} of {!r}>")
            .format(hook.stage, hook.pass_many, hook.fn);
      });

  m.def(
      "pre_load",
      [](const py::object& fn, bool pass_many) {
        return MakeHookDecorator(kPreLoad, fn, pass_many);
      },
      py::arg("fn") = py::none(), py::kw_only(), py::arg("pass_many") = false,
      "Declares a step that runs before the field check: fn(self, data, many) with "
      "pass_many, else fn(self, record) for each record.");
  m.def(
      "post_load",
      [](const py::object& fn, bool pass_many) {
        return MakeHookDecorator(kPostLoad, fn, pass_many);
      },
      py::arg("fn") = py::none(), py::kw_only(), py::arg("pass_many") = false,
      "Declares a step that runs after a field check without errors: fn(self, data, many) "
      "with pass_many, else fn(self, record) for each record.");

  py::object result_type = py::module_::import("collections")
                               .attr("namedtuple")("LoadResult", py::make_tuple("data", "errors"));
  result_type.attr("__module__") = "vimzo._schema";
  m.attr("LoadResult") = result_type;

  m.attr("RESULT") = kShapeResult;
  m.attr("DATA") = kShapeData;

  py::object validation_error = MakeHostClass(
      "ValidationError", HostType(reinterpret_cast<PyTypeObject*>(PyExc_ValueError)),
      "vimzo._schema",
      "Records that failed to load, from a schema whose load_shape is DATA: `errors` as "
      "LoadResult reports them, `data` the records loaded without their failed fields.");
  validation_error.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::object& message, const py::object& errors,
         const py::object& data) {
        self.attr("args") = py::make_tuple(message);
        self.attr("errors") = errors;
        self.attr("data") = data;
      },
      py::name("_init"), py::is_method(validation_error), py::arg("message"), py::arg("errors"),
      py::arg("data") = py::none());
  m.attr("ValidationError") = validation_error;
  LoadTypes types{result_type, validation_error};

  py::dict namespace_;
  namespace_["_declared_fields"] = py::dict();
  namespace_["_hooks"] = py::list();
  namespace_[kShapeAttribute] = kShapeResult;
  py::object schema = MakeHostClass(
      "Schema", HostType(&PyBaseObject_Type), "vimzo._schema",
      "Base of record schemas: declare fields and load steps as class attributes, and the "
      "shape of load()'s result in load_shape: RESULT gives LoadResult(data, errors), DATA the "
      "data alone, raising ValidationError on any error.",
      namespace_);

  schema.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::object& many) { self.attr("many") = many; },
      // Not "__init__": pybind11 would take a function of that name for a
      // constructor of one of its own classes.
      py::name("_init"), py::is_method(schema), py::arg("many") = false);
  schema.attr("load") = py::cpp_function(
      [types](const py::object& self, const py::object& data, const py::object& many) {
        return Load(self, data, many, types);
      },
      py::name("load"), py::is_method(schema), py::arg("data"), py::arg("many") = py::none(),
      "Loads one record, or a list of them when `many` (default: the schema's own), into the "
      "shape the class declares.");
  schema.attr("__init_subclass__") =
      py::module_::import("builtins")
          .attr("classmethod")(py::cpp_function(
              [](const py::object& cls, const py::kwargs&) { CollectDeclarations(cls); },
              py::name("__init_subclass__")));
  m.attr("Schema") = schema;
}
