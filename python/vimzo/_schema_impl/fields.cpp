#include "python/vimzo/_schema_impl/fields.h"

#include <cctype>
#include <string>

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

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The host's datetime.fromisoformat reads only its own output; servers write
// a "Z" for UTC, other fraction widths and offsets without a colon. This
// rewrites those into the host's form and leaves anything else alone, so the
// host's parser still decides what is valid.
std::string ToHostIsoForm(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  text.erase(0, lead);
  constexpr std::size_t kTimeStart = 11;  // after "YYYY-MM-DD" and the separator
  if (text.size() <= kTimeStart) return text;

  std::size_t sign = text.find_first_of("+-", kTimeStart);
  std::string main = text.substr(0, sign);
  std::string offset = sign == std::string::npos ? "" : text.substr(sign);
  if (!main.empty() && (main.back() == 'Z' || main.back() == 'z')) {
    if (!offset.empty()) return text;
    main.pop_back();
    offset = "+00:00";
  }
  std::size_t dot = main.find_first_of(".,", kTimeStart);
  if (dot != std::string::npos) {
    std::string digits = main.substr(dot + 1);
    if (AllDigits(digits)) {
      digits.resize(6, '0');  // microseconds: pad or cut
      main = main.substr(0, dot) + "." + digits;
    }
  }
  if (offset.size() == 3 && AllDigits(offset.substr(1))) {
    offset += ":00";
  } else if (offset.size() == 5 && AllDigits(offset.substr(1))) {
    offset.insert(3, ":");
  }
  return main + offset;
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
      if (PyFloat_Check(raw) && !value.attr("is_integer")().cast<bool>()) {
        return {py::none(), kIntegerMessage};
      }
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
      std::string text = ToHostIsoForm(std::string(utf8, static_cast<std::size_t>(size)));
      return Try([&] { return datetime.attr("fromisoformat")(text); }, kDateTimeMessage);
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
