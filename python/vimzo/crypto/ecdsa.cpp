// ECDSA with SHA-384; signatures are DER-encoded (r, s).
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(ecdsa, m) {
  m.doc() = "ECDSA-SHA384 signatures.";

  py::module_ library = py::module_::import("vimzo.crypto._openssl");
  // One ECDSA algorithm object, fixed to SHA-384 at load, is shared by sign and verify and
  // published as ECDSA.
  py::object algorithm = library.attr("ec").attr("ECDSA")(library.attr("hashes").attr("SHA384")());
  m.attr("ECDSA") = algorithm;

  m.def(
      "sign",
      [algorithm](const py::object& private_key, const py::object& data) -> py::bytes {
        // The private key object signs; data goes in unhashed, and the algorithm object carries
        // the hash.
        return private_key.attr("sign")(data, algorithm);
      },
      py::arg("private_key"), py::arg("data"), "DER signature of `data`.");
  m.def(
      "verify",
      [algorithm](const py::object& public_key, const py::object& data,
                  const py::object& signature) {
        // The argument order follows the key object's verify: signature first, then data. A bad
        // signature surfaces as the exception the key raises.
        public_key.attr("verify")(signature, data, algorithm);
      },
      py::arg("public_key"), py::arg("data"), py::arg("signature"),
      "Nothing for a valid signature; InvalidSignature otherwise.");
}
