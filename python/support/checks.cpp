/*
 * Thin wrappers over the C API for truth tests, assertions, UTF-8 access and type checks at entry
 * points. A failure becomes a pending Python error thrown as py::error_already_set, except where
 * an empty answer is meant: Utf8Text, and an AttributeError in MemberOrNone.
 */
#include "python/support/checks.h"

#include <string>

#include "python/support/errors.h"

namespace vimzo::python {

bool IsTrue(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  // -1 means __bool__ or __len__ raised, and that error is already set.
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// Py_OptimizeFlag is 0 without -O and grows with each -O.
bool AssertionsEnabled() { return Py_OptimizeFlag == 0; }

void BareAssert(bool condition) {
  if (!condition && AssertionsEnabled()) RaiseBare(PyExc_AssertionError);
}

std::optional<std::string_view> Utf8Text(const py::handle& text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    // Lone surrogates; the encode error is cleared so the caller sees only nullopt.
    PyErr_Clear();
    return std::nullopt;
  }
  // Points into the UTF-8 form cached inside the str, hence the lifetime tied to it.
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

void RaiseWrongType(const char* name, const char* expected, const py::handle& value) {
  const std::string type = py::str(py::type::of(value).attr("__name__"));
  // RaiseWrongType("key", "bytes", 5) raises TypeError("key must be bytes, not int").
  Raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " + type);
}

void RequireText(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) RaiseWrongType(name, "str", value);
}

void RequireMembers(const py::handle& value, const char* name, const char* expected,
                    std::initializer_list<const char*> members) {
  for (const char* member : members) {
    // Asked of the class first, so that a property is not run to be found.
    if (!py::hasattr(py::type::of(value), member) && !py::hasattr(value, member)) {
      RaiseWrongType(name, expected, value);
    }
  }
}

py::object MemberOrNone(const py::handle& object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Errors other than AttributeError, such as one raised inside a property, stay set and are
  // thrown.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace vimzo::python
