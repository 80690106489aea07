// PBKDF2-HMAC-SHA384 engines by key-file format version. The iteration count,
// hash and key length are part of format version 1.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

constexpr std::uint32_t kV1Iterations = 100000;
constexpr std::size_t kKeyLength = 32;

// Called with `salt`, returns a one-shot derivation object on the backend it
// was built with.
struct Engine {
  py::object backend;
  py::object algorithm;
  std::size_t length;
  std::uint32_t iterations;

  py::object operator()(const py::object& salt) const {
    return backend.attr("pbkdf2_hmac")(algorithm, length, salt, iterations);
  }
};

}  // namespace

VIMZO_MODULE(pbkdf2, m) {
  m.doc() = "PBKDF2-HMAC-SHA384 key derivation for key files.";

  py::module_ crypto = py::module_::import("vimzo.crypto");
  py::object backend = crypto.attr("backend");
  py::object sha384 = crypto.attr("hashes").attr("SHA384")();

  py::class_<Engine>(m, "Engine")
      .def("__call__", &Engine::operator(), py::kw_only(), py::arg("salt"))
      .def_readonly("iterations", &Engine::iterations)
      .def_readonly("length", &Engine::length)
      .def("__repr__", [](const Engine& e) {
        return "<PBKDF2-HMAC-SHA384 iterations=" + std::to_string(e.iterations) +
               " length=" + std::to_string(e.length) + ">";
      });

  py::object v1 = py::cast(Engine{backend, sha384, kKeyLength, kV1Iterations});
  m.attr("V1_PBKDF2") = v1;
  py::dict engines;
  engines[py::int_(1)] = v1;
  m.attr("engines") = engines;

  m.def(
      "create_key",
      [m](const py::object& secret, const py::object& salt, const py::object& length) {
        // The key is always the version-1 engine's 32 bytes; another length
        // is refused rather than silently ignored.
        if (!length.equal(py::int_(kKeyLength))) {
          vimzo::python::Raise(PyExc_ValueError, "length must be 32");
        }
        py::object salt_bytes = vimzo::python::IsTrue(salt) ? salt : py::bytes();
        py::object engine = m.attr("engines")[py::int_(1)];
        return engine(py::arg("salt") = salt_bytes).attr("derive")(secret);
      },
      py::arg("secret"), py::arg("salt") = py::none(), py::arg("length") = kKeyLength,
      "The version-1 key of `secret`; a missing or empty salt is the empty salt.");
}
