#include "python/support/checks.h"

#include "python/support/errors.h"

namespace vimzo::python {

bool IsTrue(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool AssertionsEnabled() { return Py_OptimizeFlag == 0; }

void BareAssert(bool condition) {
  if (!condition && AssertionsEnabled()) RaiseBare(PyExc_AssertionError);
}

py::object MemberOrNone(const py::handle& object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace vimzo::python
