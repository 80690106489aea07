// The binary record facility of the package: the layout objects (`Struct`),
// the read-only records that parsing gives (`Record`) and the one ParseError
// of every layout. The layouts themselves live in lib/formats; adding one to
// the package is one line in kExportedLayouts.
#include <pybind11/pybind11.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/formats/container_formats.h"
#include "lib/formats/ies_formats.h"
#include "lib/formats/key_file_formats.h"
#include "lib/record/record.h"
#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

// Each layout listed here becomes a module attribute named by the layout's own name at the end of
// the module body. A layout nested in one of these also gets a Struct through StructFor, but no
// attribute unless it is listed too.
const record::Layout* const kExportedLayouts[] = {
    &formats::kContainerSectionStruct,
    &formats::kContainerStruct,
    &formats::kContainerKeysStruct,
    &formats::kLBSection,
    &formats::kLB,
    &formats::kIESStruct,
};

// Byte copies at least this long run without the GIL.
constexpr std::size_t kReleaseGilSize = std::size_t{1} << 20;
// Byte values longer than this show only their length in a repr.
constexpr std::size_t kReprBytesLimit = 64;

// A layout as Python sees it. Every Struct is made at module load and lives as
// long as the process, so records may point at it.
struct PyStruct {
  const record::Layout* layout;
  py::str name;
  // Field names as Python strings, made once and reused by lookups, iteration and error paths.
  py::tuple fields;
  std::vector<const PyStruct*> nested;  // per field; null unless a nested record
};

// What `parse` returns: the field values in layout order.
struct PyRecord {
  // Not owned: it points at a PyStruct held by the registry of Structs(), which is never
  // destroyed.
  const PyStruct* type;
  // One value per field, in layout order: int for uint64 fields, bytes for byte and fixed fields,
  // a nested Record for record fields.
  py::tuple values;
};

// Registry keyed by layout address. Each value is the Python Struct object that contains its
// PyStruct, so references into it stay valid while the map grows.
std::unordered_map<const record::Layout*, py::object>& Structs() {
  // Never destroyed: records may outlive module teardown at exit.
  static auto* structs = new std::unordered_map<const record::Layout*, py::object>();
  return *structs;
}

// Makes a layout's Struct on first request, making nested layouts first by recursion, and caches
// it; later calls return the cached one.
const PyStruct& StructFor(const record::Layout& layout) {
  auto& structs = Structs();
  auto found = structs.find(&layout);
  if (found == structs.end()) {
    PyStruct made{&layout,
                  py::str(layout.name.data(), layout.name.size()),
                  py::tuple(layout.fields.size()),
                  {}};
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const record::Field& field = layout.fields[i];
      made.fields[i] = py::str(field.name.data(), field.name.size());
      made.nested.push_back(field.kind == record::FieldKind::kRecord ? &StructFor(*field.layout)
                                                                     : nullptr);
    }
    found = structs.emplace(&layout, py::cast(std::move(made))).first;
  }
  return found->second.cast<const PyStruct&>();
}

// at() throws for an unregistered layout; callers pass a PyStruct from StructFor, which has
// registered it.
py::object StructObject(const PyStruct& type) { return Structs().at(type.layout); }

// The index of the field named by `key`, if `key` is text naming one.
std::optional<std::size_t> FieldOf(const PyStruct& type, const py::handle& key) {
  // Keys that are not text name no field, so they give nullopt without raising.
  if (!PyUnicode_Check(key.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: no field has such a name
    return std::nullopt;
  }
  return record::FieldIndex(*type.layout, {data, static_cast<std::size_t>(size)});
}

std::string TypeName(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// ---- parse: C++ record -> Record ----------------------------------------------

py::bytes CopyOut(ByteView bytes) {
  BytesBuilder out(bytes.size());
  std::uint8_t* target = out.data();
  // Copies of 1 << 20 = 1,048,576 bytes or more run without the GIL. An empty view skips memcpy
  // entirely.
  if (bytes.size() >= kReleaseGilSize) {
    py::gil_scoped_release unlocked;
    std::memcpy(target, bytes.data(), bytes.size());
  } else if (!bytes.empty()) {
    std::memcpy(target, bytes.data(), bytes.size());
  }
  return out.Release();
}

// Converts a parsed C++ record into a Record, recursing into record fields with the nested
// PyStruct that StructFor stored.
py::object ToPython(const PyStruct& type, const record::Record& parsed) {
  const auto& fields = type.layout->fields;
  py::tuple values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    py::object value;
    switch (fields[i].kind) {
      case record::FieldKind::kUint64:
        // steal takes the new reference; a null result means the int could not be made, and the
        // pending Python error is raised.
        value = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(parsed.GetUint64(i)));
        if (!value) throw py::error_already_set();
        break;
      case record::FieldKind::kBytes:
      case record::FieldKind::kFixed:
        value = CopyOut(parsed.GetBytes(i));
        break;
      case record::FieldKind::kRecord:
        value = ToPython(*type.nested[i], parsed.GetRecord(i));
        break;
    }
    values[i] = std::move(value);
  }
  return py::cast(PyRecord{&type, std::move(values)});
}

// ---- build: Mapping -> C++ record ----------------------------------------------

bool IsMapping(const py::handle& value) {
  // dicts and Records answer at once; anything else is checked against collections.abc.Mapping, so
  // registered and subclassed mappings count too.
  if (PyDict_Check(value.ptr()) || py::isinstance<PyRecord>(value)) return true;
  static auto* mapping_type =
      new py::object(py::module_::import("collections.abc").attr("Mapping"));
  int result = PyObject_IsInstance(value.ptr(), mapping_type->ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// mapping[name] when present, else a null object.
py::object Lookup(const py::handle& mapping, const py::str& name) {
  // Exact dicts are read directly: a null result without an error means the key is missing, and a
  // null result with an error means the lookup failed.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
  }
  // Another Record is read by field index, without going through the mapping protocol.
  if (py::isinstance<PyRecord>(mapping)) {
    const PyRecord& other = mapping.cast<const PyRecord&>();
    auto index = FieldOf(*other.type, name);
    if (!index) return {};
    return other.values[*index];
  }
  // Other mappings are asked about membership first, so a missing key gives a null object instead
  // of a KeyError from indexing.
  int present = PySequence_Contains(mapping.ptr(), name.ptr());
  if (present < 0) throw py::error_already_set();
  if (present == 0) return {};
  return mapping[name];
}

// Values the record views stay held here until the bytes are written.
using Holders = std::deque<BytesView>;

// Fills a C++ record from a mapping, recursing into nested mappings. path locates errors: for a
// layout named L, field y inside record field z is reported as "L.z.y".
record::Record ToRecord(const PyStruct& type, const py::handle& mapping, const std::string& path,
                        Holders& holders) {
  if (!IsMapping(mapping)) {
    Raise(PyExc_TypeError, path + ": must be a mapping, not " + TypeName(mapping));
  }
  const auto& fields = type.layout->fields;
  record::Record built(*type.layout);
  std::size_t found = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    py::str name = type.fields[i];
    py::object value = Lookup(mapping, name);
    if (!value) continue;  // Build names what is missing, or derives it.
    ++found;
    std::string field_path = path + "." + std::string(fields[i].name);
    switch (fields[i].kind) {
      case record::FieldKind::kUint64: {
        // Any int subclass is accepted, bool included.
        if (!PyLong_Check(value.ptr())) {
          Raise(PyExc_TypeError, field_path + ": must be int, not " + TypeName(value));
        }
        unsigned long long integer = PyLong_AsUnsignedLongLong(value.ptr());
        // (unsigned long long)-1 is also the error result, so PyErr_Occurred tells a real 2**64-1
        // apart from a negative or too large value; that error is cleared and replaced by a
        // ValueError naming the field.
        if (integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();
          Raise(PyExc_ValueError, field_path + ": must be in 0..2**64-1");
        }
        built.SetUint64(i, integer);
        break;
      }
      case record::FieldKind::kBytes:
      case record::FieldKind::kFixed:
        // The BytesView stays in holders until Build has written the bytes, so the view given to
        // the record points at a live buffer.
        built.SetBytes(i, holders.emplace_back(value, (field_path + ":").c_str()).view());
        break;
      case record::FieldKind::kRecord:
        built.SetRecord(i, ToRecord(*type.nested[i], value, field_path, holders));
        break;
    }
  }
  // The keys are scanned for an unknown one only when the counts differ; equal counts mean that
  // every key matched a field.
  if (static_cast<std::size_t>(py::len(mapping)) != found) {
    for (const py::handle& key : mapping) {
      if (!FieldOf(type, key)) {
        // Formatted by the host: a key's repr may hold text with no UTF-8 form.
        py::str message = py::str("{}: unknown field {!r}").format(path, key);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
      }
    }
  }
  return built;
}

// Two passes: ToRecord makes a C++ record whose byte fields are views kept alive by holders, then
// BuildSize sizes the output and BuildInto writes into a fresh bytes object.
py::bytes Build(const PyStruct& type, const py::handle& mapping) {
  Holders holders;
  record::Record built = ToRecord(type, mapping, std::string(type.layout->name), holders);
  const std::size_t size = record::BuildSize(built);
  BytesBuilder out(size);
  MutableByteView target = out.view();
  if (size >= kReleaseGilSize) {
    // Only the views of the caller's buffers are read, which `holders` keeps.
    py::gil_scoped_release unlocked;
    record::BuildInto(built, target);
  } else {
    record::BuildInto(built, target);
  }
  return out.Release();
}

// input keeps data's buffer held while Parse reads it and while ToPython copies each byte field
// into new bytes, so the Record holds copies and not views of data.
py::object Parse(const PyStruct& type, const py::handle& data) {
  BytesView input(data, "data");
  record::Parsed parsed = record::Parse(*type.layout, input.view());
  return ToPython(type, parsed.record);
}

// ---- Record as a read-only Mapping --------------------------------------------

// Mapping equality, as dict compares: the same keys, equal values.
bool Equals(const PyRecord& self, const py::handle& other) {
  // A length mismatch answers false at once. Otherwise each field must be present in other and
  // compare equal, so a dict with the same keys and values equals the Record.
  if (static_cast<std::size_t>(py::len(other)) != self.values.size()) return false;
  for (std::size_t i = 0; i < self.values.size(); ++i) {
    py::object theirs = Lookup(other, self.type->fields[i]);
    if (!theirs) return false;
    // Identical objects count as equal without calling __eq__, as PyObject_RichCompareBool does; a
    // comparison error propagates.
    int equal = PyObject_RichCompareBool(self.values[i].ptr(), theirs.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal == 0) return false;
  }
  return true;
}

std::string Repr(const PyRecord& self) {
  std::string text = std::string(self.type->layout->name) + "(";
  for (std::size_t i = 0; i < self.values.size(); ++i) {
    if (i > 0) text += ", ";
    text += self.type->layout->fields[i].name;
    text += '=';
    py::handle value = self.values[i];
    // Byte values longer than 64 bytes show as their length: a 100-byte field shows as <100
    // bytes>, while 64 bytes or fewer show their repr.
    if (PyBytes_Check(value.ptr()) &&
        static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())) > kReprBytesLimit) {
      text += "<" + std::to_string(PyBytes_GET_SIZE(value.ptr())) + " bytes>";
    } else {
      text += py::repr(value).cast<std::string>();
    }
  }
  return text + ")";
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(_record, m) {
  using namespace vimzo::python;
  m.doc() = "Binary records: the layouts of containers and key files, and their ParseError.";

  // ParseError subclasses ValueError, so code that catches ValueError also catches it.
  PyObject* parse_error = PyErr_NewExceptionWithDoc(
      "vimzo._record.ParseError", "Bytes that end before a field of a record is complete.",
      PyExc_ValueError, nullptr);
  if (parse_error == nullptr) throw py::error_already_set();
  m.add_object("ParseError", py::handle(parse_error));

  // No constructor is bound; Structs come only from the registry that StructFor fills.
  py::class_<PyStruct>(m, "Struct", "A binary record layout.")
      .def_property_readonly("name", [](const PyStruct& self) { return self.name; })
      .def_property_readonly(
          "fields", [](const PyStruct& self) { return self.fields; },
          "The field names in layout order.")
      .def("build", &Build, py::arg("record"),
           "The bytes of `record`, a mapping of field names to values (nested records "
           "as mappings). Length fields may be omitted; given, they must match the data.")
      .def("parse", &Parse, py::arg("data"),
           "The record at the start of `data` (bytes-like); trailing bytes are ignored.")
      .def("__repr__",
           [](const PyStruct& self) { return "<Struct " + std::string(self.layout->name) + ">"; });

  py::class_<PyRecord> record_class(m, "Record", "A parsed record: a read-only mapping.");
  record_class
      .def("__getattr__",
           [](const PyRecord& self, const py::str& name) -> py::object {
             // Python calls __getattr__ only when normal lookup fails, so methods such as get or
             // keys shadow a field of the same name when it is read as an attribute.
             auto index = FieldOf(*self.type, name);
             if (!index) {
               // %U, not UTF-8: a name with lone surrogates is still just absent.
               PyErr_Format(PyExc_AttributeError, "'%s' record has no attribute '%U'",
                            std::string(self.type->layout->name).c_str(), name.ptr());
               throw py::error_already_set();
             }
             return self.values[*index];
           })
      .def("__setattr__",
           [](const PyRecord& self, const py::handle&, const py::handle&) {
             // Any attribute write is refused, whether or not the name is a field.
             Raise(PyExc_AttributeError,
                   "'" + std::string(self.type->layout->name) + "' record is read-only");
           })
      .def("__delattr__",
           [](const PyRecord& self, const py::handle&) {
             Raise(PyExc_AttributeError,
                   "'" + std::string(self.type->layout->name) + "' record is read-only");
           })
      .def("__getitem__",
           [](const PyRecord& self, const py::handle& key) -> py::object {
             auto index = FieldOf(*self.type, key);
             if (!index) {
               // Missing and non-text keys raise a KeyError carrying the key itself, as a dict
               // does.
               PyErr_SetObject(PyExc_KeyError, key.ptr());
               throw py::error_already_set();
             }
             return self.values[*index];
           })
      .def(
          "get",
          [](const PyRecord& self, const py::handle& key, const py::object& fallback) {
            auto index = FieldOf(*self.type, key);
            return index ? py::object(self.values[*index]) : fallback;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def("__contains__",
           [](const PyRecord& self, const py::handle& key) {
             return FieldOf(*self.type, key).has_value();
           })
      .def("__iter__", [](const PyRecord& self) { return py::iter(self.type->fields); })
      .def("__len__", [](const PyRecord& self) { return self.values.size(); })
      .def("__eq__",
           [](const PyRecord& self, const py::handle& other) -> py::object {
             // Non-mapping operands give NotImplemented so that Python can try the other operand's
             // comparison.
             if (!IsMapping(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(Equals(self, other));
           })
      .def("__ne__",
           [](const PyRecord& self, const py::handle& other) -> py::object {
             if (!IsMapping(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(!Equals(self, other));
           })
      .def("__repr__", &Repr)
      .def("__dir__", [](const py::object& self) {
        // object.__dir__ lists the class attributes; the field names are added so that attribute
        // completion shows them.
        py::list names = py::module_::import("builtins").attr("object").attr("__dir__")(self);
        for (const py::handle& field : self.cast<const PyRecord&>().type->fields) {
          names.append(field);
        }
        return names;
      });
  // Record defines __eq__, so, like dict, it is made unhashable.
  record_class.attr("__hash__") = py::none();
  // keys(), values() and items() are the views that every Mapping gives.
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  for (const char* method : {"keys", "values", "items"}) {
    // Mapping's own keys, values and items work through the __getitem__, __iter__ and __len__
    // defined above.
    record_class.attr(method) = mapping.attr(method);
  }
  // Registration makes isinstance(record, Mapping) true for a Record.
  mapping.attr("register")(record_class);

  for (const vimzo::record::Layout* layout : kExportedLayouts) {
    // Each listed Struct is bound under its layout's name; the Structs of nested layouts are made
    // on the way.
    m.attr(std::string(layout->name).c_str()) = StructObject(StructFor(*layout));
  }
}
