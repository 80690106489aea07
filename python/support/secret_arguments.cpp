/*
 * Wraps a pybind11 function so that a TypeError carrying pybind11's argument echo is raised again
 * with its text cut before the echo. The wrapper copies the wrapped function's name, signature
 * line and documentation, and is bound either into a module scope or as a method of a class.
 */
#include "python/support/secret_arguments.h"

#include <string>
#include <string_view>

#include "python/support/errors.h"
#include "python/support/signatures.h"

namespace vimzo::python {

namespace {

constexpr std::string_view kEcho = "\nInvoked with: ";

py::object CallQuietly(const py::object& function, const py::args& args, const py::kwargs& kwargs) {
  try {
    return function(*args, **kwargs);
  } catch (py::error_already_set& error) {
    // Other error types pass through unchanged.
    if (!error.matches(PyExc_TypeError)) throw;
    py::str text(error.value());
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // When the message has no UTF-8 form, the conversion error is cleared and the original error
    // is rethrown.
    if (utf8 == nullptr) {
      PyErr_Clear();
      throw;
    }
    std::string_view message(utf8, static_cast<std::size_t>(size));
    const std::size_t echo = message.find(kEcho);
    if (echo == std::string_view::npos) throw;
    // Only the text before the marker is kept, so the passed values never appear in the message.
    Raise(PyExc_TypeError, std::string(message.substr(0, echo)));
  }
}

template <typename... Extra>
py::cpp_function Quiet(const py::object& function, const Extra&... extra) {
  const std::string name = py::str(function.attr("__name__"));
  py::object doc = function.attr("__doc__");
  // The wrapper takes what `function` takes: its signature line, then its
  // documentation, which starts with pybind11's line for it.
  std::string text = TextSignature(function);
  if (!text.empty()) text = name + text + "\n--\n\n";
  if (!doc.is_none()) text += std::string(py::str(doc));
  py::options options;
  // Stops pybind11 from putting a generated signature above the copied text.
  options.disable_function_signatures();
  return py::cpp_function(
      [function](const py::args& args, const py::kwargs& kwargs) {
        return CallQuietly(function, args, kwargs);
      },
      py::name(name.c_str()), py::doc(text.c_str()), extra...);
}

}  // namespace

py::cpp_function WithoutArgumentEcho(const py::object& function, const py::handle& scope) {
  return Quiet(function, py::scope(scope));
}

py::cpp_function MethodWithoutArgumentEcho(const py::object& function, const py::handle& cls) {
  return Quiet(function, py::is_method(cls));
}

}  // namespace vimzo::python
