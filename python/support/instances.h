// The C++ state of an extension class's instance, checked: an instance whose
// constructor never ran (a bare __new__) has none, and pybind11 would hand raw
// memory to a method that reads it.
#ifndef VIMZO_PYTHON_SUPPORT_INSTANCES_H_
#define VIMZO_PYTHON_SUPPORT_INSTANCES_H_

#include <pybind11/pybind11.h>

#include <string>

#include "python/support/errors.h"

namespace vimzo::python {

namespace py = pybind11;

// The state behind `self`, or null when `self` is not a T or has no state.
template <typename T>
T* StateIfBuilt(const py::handle& self) {
  if (!py::isinstance<T>(self)) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  if (!instance->get_value_and_holder().holder_constructed()) return nullptr;
  return &self.cast<T&>();
}

// As above, with TypeError for an instance that has no state.
template <typename T>
T& StateOf(const py::handle& self) {
  T* state = StateIfBuilt<T>(self);
  if (state == nullptr) {
    Raise(PyExc_TypeError,
          "'" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object was never initialized");
  }
  return *state;
}

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_INSTANCES_H_
