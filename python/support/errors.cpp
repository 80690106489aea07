/*
 * Bridges errors across the boundary: Raise sets a Python error and throws py::error_already_set,
 * which pybind11 turns back into that exception. RegisterErrorTranslator maps lib/'s exception
 * kinds when they reach the same boundary.
 */
#include "python/support/errors.h"

#include <cerrno>
#include <cstring>

#include "lib/error.h"

namespace vimzo::python {

void Raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void Raise(const py::handle& type, const std::string& message) { Raise(type.ptr(), message); }

void RaiseBare(PyObject* type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

bool Matches(const py::error_already_set& error, const py::handle& type) {
  return error.matches(type);
}

void RegisterErrorTranslator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    // Clauses match in order, so vimzo::Error stays last; an exception none matches leaves the
    // lambda for the next translator.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vimzo::InvalidInput& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const vimzo::ParseError& e) {
      // The class is looked up at translation time from the module that defines it.
      py::object type = py::module_::import("vimzo._record").attr("ParseError");
      PyErr_SetString(type.ptr(), e.what());
    } catch (const vimzo::IoError& e) {
      py::object error = py::reinterpret_steal<py::object>(
          PyObject_CallFunction(PyExc_OSError, "is", e.error_number(), e.what()));
      if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const vimzo::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace vimzo::python
