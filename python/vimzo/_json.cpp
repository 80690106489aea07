// vimzo._json: the library's JSON convention as seen from the host, so that
// it can be checked directly against the host's json module.
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/json.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(_json, m) {
  using namespace vimzo::python;
  m.doc() = "The library's JSON writer and reader.";

  m.def(
      "dumps",
      [](const py::handle& value) {
        const std::string text = DumpJson(value);
        return py::reinterpret_steal<py::str>(
            PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
      },
      py::arg("value"),
      "JSON text of a value: json.dumps(value, allow_nan=False), with bytes written as "
      "their UTF-8 text.");
  m.def(
      "loads", [](const py::handle& text_or_bytes) { return LoadJson(text_or_bytes); },
      py::arg("text_or_bytes"),
      "The value of a JSON text given as str or UTF-8 bytes, as json.loads reads it.");
}
