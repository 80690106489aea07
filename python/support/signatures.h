// Signatures for inspect and help(). After its body has run, every module
// hands out its pybind11 functions and methods as the package's functions
// (python/support/functions.h), whose signatures are typed from the stubs;
// property accessors and a few classes keep CPython's text signature, read
// from documentation that begins with `name(a, b=None, *, c)\n--\n\n`.
#ifndef VIMZO_PYTHON_SUPPORT_SIGNATURES_H_
#define VIMZO_PYTHON_SUPPORT_SIGNATURES_H_

#include <pybind11/pybind11.h>

#include <string>

namespace vimzo::python {

namespace py = pybind11;

// The parameter list of a pybind11 function in CPython's form, e.g.
// "(self, data, iv=None, *, salt)"; empty for anything else. A function whose
// own documentation begins with that form (because its arguments are read by
// name from **kwargs) keeps it; otherwise the list comes from its py::arg
// names and defaults. A default that is not a literal shows by its name in
// its module (`utils.is_password_valid`) where it has one, else as `...`.
std::string TextSignature(const py::handle& function);

// Replaces, in place, every pybind11 function of `m` (its functions, the
// methods of the classes it defines, and the function at the end of a call
// wrapper's __wrapped__ chain) by one of the package's functions, and gives
// property accessors and exceptions that keep BaseException's constructor
// their text signature.
void SignModule(const py::module_& m);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_SIGNATURES_H_
