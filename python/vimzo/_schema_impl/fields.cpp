#include "python/vimzo/_schema_impl/fields.h"

#include <string>
#include <string_view>

#include "python/support/iso_time.h"

namespace vimzo::python::schema {
namespace {

constexpr char kIntegerMessage[] = "Not a valid integer.";
constexpr char kTextMessage[] = "Not a valid string.";
constexpr char kBooleanMessage[] = "Not a valid boolean.";
constexpr char kMappingMessage[] = "Not a valid mapping type.";
constexpr char kDateTimeMessage[] = "Not a valid datetime.";
constexpr char kUuidMessage[] = "Not a valid UUID.";

// Runs `convert`; a ValueError, TypeError or OverflowError of the host means
// the value does not fit, anything else propagates.
template <typename F>
Conversion Try(F convert, const char* message) {
  try {
    return {convert(), nullptr};
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
        e.matches(PyExc_OverflowError)) {
      return {py::none(), message};
    }
    throw;
  }
}

// float.is_integer(), which a subclass may override: only True says yes. An
// answer of another type, or a failure of the kinds Try accepts, says the
// value is no integer.
bool HasIntegerValue(const py::handle& value) {
  PyObject* answer = PyObject_CallMethod(value.ptr(), "is_integer", nullptr);
  if (answer == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
  }
  bool yes = answer == Py_True;
  Py_DECREF(answer);
  return yes;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      return "integer";
    case Kind::kText:
      return "text";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kRaw:
      return "raw";
    case Kind::kMapping:
      return "mapping";
    case Kind::kDateTime:
      return "datetime";
    case Kind::kUuid:
      return "uuid";
  }
  return "?";
}

Conversion Convert(const Field& field, const py::handle& value) {
  PyObject* raw = value.ptr();
  switch (field.kind) {
    case Kind::kRaw:
      return {py::reinterpret_borrow<py::object>(value)};

    case Kind::kText:
      if (PyUnicode_Check(raw)) return {py::reinterpret_borrow<py::object>(value)};
      return {py::none(), kTextMessage};

    case Kind::kBoolean:
      if (PyBool_Check(raw)) return {py::reinterpret_borrow<py::object>(value)};
      // 0 and 1 are the only numbers that stand for a truth value unambiguously.
      if (PyLong_CheckExact(raw)) {
        int overflow = 0;
        long number = PyLong_AsLongAndOverflow(raw, &overflow);
        if (overflow == 0 && (number == 0 || number == 1)) return {py::bool_(number == 1)};
      }
      return {py::none(), kBooleanMessage};

    case Kind::kInteger:
      // A truth value is not an index or an id, and a fraction would be cut.
      if (PyBool_Check(raw)) return {py::none(), kIntegerMessage};
      if (PyFloat_Check(raw) && !HasIntegerValue(value)) return {py::none(), kIntegerMessage};
      if (PyLong_Check(raw) || PyFloat_Check(raw) || PyUnicode_Check(raw)) {
        return Try([&] { return py::object(py::int_(py::reinterpret_borrow<py::object>(value))); },
                   kIntegerMessage);
      }
      return {py::none(), kIntegerMessage};

    case Kind::kMapping: {
      py::object mapping = py::module_::import("collections.abc").attr("Mapping");
      if (py::isinstance(value, mapping)) return {py::reinterpret_borrow<py::object>(value)};
      return {py::none(), kMappingMessage};
    }

    case Kind::kDateTime: {
      py::object datetime = py::module_::import("datetime").attr("datetime");
      if (py::isinstance(value, datetime)) return {py::reinterpret_borrow<py::object>(value)};
      if (!PyUnicode_Check(raw)) return {py::none(), kDateTimeMessage};
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(raw, &size);
      if (utf8 == nullptr) {
        // Text with lone surrogates has no UTF-8 form, and is no date either.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return {py::none(), kDateTimeMessage};
      }
      std::string_view text(utf8, static_cast<std::size_t>(size));
      return Try([&] { return FromIsoText(datetime, text); }, kDateTimeMessage);
    }

    case Kind::kUuid: {
      py::object host_uuid = py::module_::import("uuid").attr("UUID");
      if (py::isinstance(value, host_uuid)) return {py::reinterpret_borrow<py::object>(value)};
      if (!PyUnicode_Check(raw)) return {py::none(), kUuidMessage};
      py::object uuid = py::module_::import("vimzo.utils").attr("UUID");
      return Try([&] { return uuid(value); }, kUuidMessage);
    }
  }
  return {py::none(), "Unknown field kind."};
}

}  // namespace vimzo::python::schema
