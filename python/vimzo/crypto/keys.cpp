// The key model: the two kinds of key, single P-384 keys, a user's key ring and
// the schema that turns the server's public-key records into a ring.
#include "python/vimzo/crypto/keys_impl/keys.h"

#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(keys, m) {
  using namespace vimzo::python;
  m.doc() = "Keys, key rings and the public-key record schema.";

  // The entry is bound whole: p384, ec and backend are read when a key is built.
  py::module_ crypto = py::module_::import("vimzo.crypto");
  m.attr("crypto") = crypto;

  keys::RegisterKeys(m, crypto);
  keys::RegisterKeyRing(m);
  keys::RegisterKeyRingSchema(m);
}
