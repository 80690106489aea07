// The package's public functions and methods as inspect and help() read
// them. A pybind11 function is a builtin whose only signature is a text
// line: untyped, without defaults that are objects, and pydoc calls it a
// method of the PyCapsule that carries it. The package hands out its
// functions in a thin object of its own instead, which calls the pybind11
// function and gives `__signature__`: the parameters the function takes, with
// the types its stub (.pyi) declares (vimzo/_signatures.py builds it on
// first use).
#ifndef VIMZO_PYTHON_SUPPORT_FUNCTIONS_H_
#define VIMZO_PYTHON_SUPPORT_FUNCTIONS_H_

#include <pybind11/pybind11.h>

namespace vimzo::python {

namespace py = pybind11;

// A function named `name` (its `__qualname__` is `qualname`, its `__module__`
// `module`) that calls `function` with the arguments it is given and binds as
// a method when it is a class attribute. `parameters` is the "(...)" form of
// what `function` takes, as TextSignature gives it, and `defaults` maps the
// names of its parameters to their default values.
py::object MakeFunction(const py::handle& function, const py::str& name, const py::str& qualname,
                        const py::str& module, const py::str& parameters, const py::dict& defaults);

// Whether `value` is such a function.
bool IsFunction(const py::handle& value);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_FUNCTIONS_H_
