// The parts of vimzo.http; each registers its names on the module.
#ifndef VIMZO_PYTHON_VIMZO_HTTP_IMPL_HTTP_H_
#define VIMZO_PYTHON_VIMZO_HTTP_IMPL_HTTP_H_

#include <pybind11/pybind11.h>

#include "lib/http/client.h"

namespace vimzo::python::http {

namespace py = pybind11;

// RequestException and its subclasses.
void RegisterErrors(py::module_& m);
// Raises the module's error type for `error` (with .request and .response None).
[[noreturn]] void RaiseHttpError(const py::module_& m, const vimzo::http::HttpError& error);

// CaseInsensitiveDict, the mapping of response headers.
void RegisterHeaders(py::module_& m);

// Response.
void RegisterResponse(py::module_& m);

// Session and the module-level request().
void RegisterSession(py::module_& m);

}  // namespace vimzo::python::http

#endif  // VIMZO_PYTHON_VIMZO_HTTP_IMPL_HTTP_H_
