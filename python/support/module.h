// The module definition every extension module of the package uses in place
// of PYBIND11_MODULE: it runs the package-wide steps before and after the
// module's own body.
#ifndef VIMZO_PYTHON_SUPPORT_MODULE_H_
#define VIMZO_PYTHON_SUPPORT_MODULE_H_

#include <pybind11/pybind11.h>

namespace vimzo::python {

namespace py = pybind11;

// Before the body: registers the translation of lib/'s errors.
void InitModule(py::module_& m);

// After the body: every pybind11 class registered so far gets a __new__ that
// builds the instance's C++ state. pybind11 builds it in __init__ and hands
// the methods of an instance made by `cls.__new__(cls)` alone raw,
// unconstructed memory; with this, such a call runs the class's constructor
// (a missing argument is its TypeError, a class without one refuses), and
// pybind11 skips the __init__ that follows in a normal call. So does a Python
// subclass that keeps the constructor; an instance of one with an __init__ of
// its own is only allocated, since that __init__ may take other arguments
// (pybind11 checks that it calls the base one). A class that defines its own
// __new__ is left as it is.
void FinishModule(py::module_& m);

}  // namespace vimzo::python

#define VIMZO_MODULE(name, variable)                      \
  static void VimzoModuleBody_##name(pybind11::module_&); \
  PYBIND11_MODULE(name, variable) {                       \
    ::vimzo::python::InitModule(variable);                \
    VimzoModuleBody_##name(variable);                     \
    ::vimzo::python::FinishModule(variable);              \
  }                                                       \
  static void VimzoModuleBody_##name(pybind11::module_& variable)

#endif  // VIMZO_PYTHON_SUPPORT_MODULE_H_
