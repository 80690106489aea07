// Signatures for inspect and help(). pybind11 writes a typed line of its own
// at the head of each function's documentation, which inspect cannot read;
// CPython reads a builtin's signature from documentation that begins with
// `name(a, b=None, *, c)\n--\n\n`. Every module gives its functions, methods,
// property accessors and classes that line after its body has run, so that
// both show.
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
// names and defaults. A default that is not a literal (a class, a function)
// shows as `...`, which inspect reads; pybind11's line names it.
std::string TextSignature(const py::handle& function);

// Gives every pybind11 function reachable from `m` (its functions, the
// functions that its callables wrap, the methods and property accessors of
// the classes it defines) and every class it defines that line, once. A
// class takes the parameters of its __init__ without `self`.
void SignModule(const py::module_& m);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_SIGNATURES_H_
