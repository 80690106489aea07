// One translator from lib/'s error kinds to Python exceptions, and helpers to
// raise a Python exception of a given type from C++.
#ifndef VIMZO_PYTHON_SUPPORT_ERRORS_H_
#define VIMZO_PYTHON_SUPPORT_ERRORS_H_

#include <pybind11/pybind11.h>

#include <string>

namespace vimzo::python {

namespace py = pybind11;

// Registers, for this module only, the translation of vimzo::Error kinds:
// InvalidInput -> ValueError, ParseError -> the record facility's ParseError,
// IoError -> OSError (with errno), anything else -> RuntimeError.
void RegisterErrorTranslator();

// Raises `type(message)` as the pending Python error and unwinds to pybind11.
[[noreturn]] void Raise(PyObject* type, const std::string& message);
[[noreturn]] void Raise(const py::handle& type, const std::string& message);
// Raises `type` with no arguments at all (a bare instance).
[[noreturn]] void RaiseBare(PyObject* type);

// True when the pending error (inside a catch of py::error_already_set) is an
// instance of `type`.
bool Matches(const py::error_already_set& error, const py::handle& type);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_ERRORS_H_
