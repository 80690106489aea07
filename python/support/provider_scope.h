// The provider scope as a `with` statement runs it, for C++ bodies.
#ifndef VIMZO_PYTHON_SUPPORT_PROVIDER_SCOPE_H_
#define VIMZO_PYTHON_SUPPORT_PROVIDER_SCOPE_H_

#include <pybind11/pybind11.h>

#include <functional>

namespace vimzo::python {

namespace py = pybind11;

// `with get() as provider: return body(provider)`: the scope's exit runs on
// every path and sees the error passing through; an exit that answers true
// swallows it (the result is then None).
py::object InScope(const py::object& get, const std::function<py::object(const py::object&)>& body);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_PROVIDER_SCOPE_H_
