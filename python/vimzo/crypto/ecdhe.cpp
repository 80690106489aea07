// Plain ECDH: the raw shared secret, with no key derivation.
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

// The ECDH algorithm object is built once at load. The module exposes it as ECDH, and every
// exchange call captures that same instance.
VIMZO_MODULE(ecdhe, m) {
  m.doc() = "ECDH key agreement.";

  py::object algorithm = py::module_::import("vimzo.crypto._openssl").attr("ec").attr("ECDH")();
  m.attr("ECDH") = algorithm;

  m.def(
      "exchange",
      [algorithm](const py::object& private_key, const py::object& public_key) -> py::bytes {
        // The private key object performs the agreement itself. Its result passes through as bytes
        // with no derivation step applied.
        return private_key.attr("exchange")(algorithm, public_key);
      },
      py::arg("private_key"), py::arg("public_key"), "The raw 48-byte shared secret.");
}
