// HMAC-SHA384 tags with 128-byte keys. The factory table is bound to the
// crypto entry's backend as it stood when this module loaded.
#include <pybind11/pybind11.h>

#include "lib/crypto/hmac_sha384.h"
#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(hmac, m) {
  m.doc() = "HMAC-SHA384 tags and their constant-time verification.";

  py::module_ crypto = py::module_::import("vimzo.crypto");
  py::object backend = crypto.attr("backend");
  py::object sha384 = crypto.attr("hashes").attr("SHA384")();

  // Index 0 is the only entry. Its maker captures the backend and one SHA384 instance, both taken
  // at load.
  py::dict table;
  table[py::int_(0)] = py::cpp_function(
      [backend, sha384](const py::object& key) { return backend.attr("hmac")(key, sha384); },
      py::name("hmac_sha384"), py::arg("key"), "A fresh HMAC-SHA384 context under `key`.");
  m.attr("HMAC") = table;
  m.attr("FIPS_INDEX") = 0;
  // The key length equals the SHA-384 block size, so keys from generate_key fill the block exactly
  // and are not hashed down.
  m.attr("HMAC_KEY_LENGTH") = vimzo::crypto::kSha384BlockSize;

  // The table and index are read at every call.
  auto context = [m](const py::object& key) { return m.attr("HMAC")[m.attr("FIPS_INDEX")](key); };
  m.def(
      "digest",
      [context](const py::object& private_key, const py::object& data) -> py::bytes {
        py::object h = context(private_key);
        // Each call builds a fresh context, so no state is shared between digests; finalize ends
        // that context.
        h.attr("update")(data);
        return h.attr("finalize")();
      },
      py::arg("private_key"), py::arg("data"), "The 48-byte HMAC-SHA384 tag of `data`.");
  m.def(
      "verify",
      [context](const py::object& private_key, const py::object& data, const py::object& digest) {
        py::object h = context(private_key);
        h.attr("update")(data);
        // The context's own verify does the comparison; a mismatch raises from there, and success
        // returns None.
        h.attr("verify")(digest);
      },
      py::arg("private_key"), py::arg("data"), py::arg("digest"),
      "Nothing when `digest` is the tag of `data`; InvalidSignature otherwise.");
  m.def(
      "generate_key",
      [crypto, m]() -> py::bytes { return crypto.attr("random")(m.attr("HMAC_KEY_LENGTH")); },
      "128 random bytes: a fresh MAC key.");
}
