// Functions that take secrets (passwords, passphrases, credentials).
// pybind11's TypeError for a call that fits no signature of a function
// quotes every argument of the call ("Invoked with: ..."); a function made
// by these helpers raises that error without the quote.
#ifndef VIMZO_PYTHON_SUPPORT_SECRET_ARGUMENTS_H_
#define VIMZO_PYTHON_SUPPORT_SECRET_ARGUMENTS_H_

#include <pybind11/pybind11.h>

namespace vimzo::python {

namespace py = pybind11;

// A function of `scope` (a module) that calls `function` with its arguments;
// its name and documentation are those of `function`.
py::cpp_function WithoutArgumentEcho(const py::object& function, const py::handle& scope);

// The same for a method of `cls` (`function` made with py::is_method(cls)).
py::cpp_function MethodWithoutArgumentEcho(const py::object& function, const py::handle& cls);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_SECRET_ARGUMENTS_H_
