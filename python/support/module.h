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

// After the body: an instance of any pybind11 class registered so far whose
// constructor never ran (made by a bare `cls.__new__(cls)`) raises TypeError
// when a method reads its C++ state, instead of reading raw memory; and the
// module's functions, methods and classes get the signature line that
// inspect and help() read (python/support/signatures.h).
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
