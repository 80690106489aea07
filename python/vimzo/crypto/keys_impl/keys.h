// The parts of vimzo.crypto.keys: single keys, the key ring and its schema.
#ifndef VIMZO_PYTHON_VIMZO_CRYPTO_KEYS_IMPL_KEYS_H_
#define VIMZO_PYTHON_VIMZO_CRYPTO_KEYS_IMPL_KEYS_H_

#include <pybind11/pybind11.h>

#include <string>

#include "python/support/errors.h"
#include "python/support/instances.h"

namespace vimzo::python::keys {

namespace py = pybind11;

// KeyType's two values. The key file's JSON names its two maps of entries
// with the same texts, and the ring is keyed by them.
inline constexpr char kAuth[] = "signingKeys";
inline constexpr char kDerivation[] = "derivationKeys";

// The kind as the server's public-key records name a signing key; every other
// value there stands for a derivation key.
inline constexpr char kRecordAuth[] = "auth";
// What the schema writes for every kind but KeyType.AUTH.
inline constexpr char kRecordOther[] = "signing";

// One P-384 key pair or public key. Members are plain data that callers read
// and write; the ring adds `index` and `user_id` to the instance dict.
struct Key {
  py::object type;
  py::object active;
  py::object private_key;
  py::object public_key;
};
struct AuthKey : Key {};
struct DerivationKey : Key {};

// KeyType, Key, AuthKey, DerivationKey. `crypto` is the crypto entry, whose
// members are looked up afresh each time a key is built.
void RegisterKeys(py::module_& m, const py::module_& crypto);

// KeyRing (a subclass of the host's dict); needs m.Key.
void RegisterKeyRing(py::module_& m);

// KeyRingSchema (a subclass of vimzo._schema.Schema); needs m.KeyRing.
void RegisterKeyRingSchema(py::module_& m);

}  // namespace vimzo::python::keys

#endif  // VIMZO_PYTHON_VIMZO_CRYPTO_KEYS_IMPL_KEYS_H_
