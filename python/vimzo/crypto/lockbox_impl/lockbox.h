// The parts of vimzo.crypto.lockbox: the section scheme shared by both
// sections of a key file, the rescue section and the key file itself.
#ifndef VIMZO_PYTHON_VIMZO_CRYPTO_LOCKBOX_IMPL_LOCKBOX_H_
#define VIMZO_PYTHON_VIMZO_CRYPTO_LOCKBOX_IMPL_LOCKBOX_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "python/support/errors.h"
#include "python/support/instances.h"

namespace vimzo::python::lockbox {

namespace py = pybind11;

// A plain data member of T, read and written through the checked state.
template <typename T, typename Class>
void Member(Class& cls, const char* name, py::object T::*member) {
  cls.def_property(
      name, [member](const py::object& self) { return StateOf<T>(self).*member; },
      [member](const py::object& self, const py::object& value) {
        StateOf<T>(self).*member = value;
      });
}

// The key-file format version: written into every file, the PBKDF2 engine of
// every section written, and the default version of a rescue.
inline constexpr int kVersion = 1;
inline constexpr std::size_t kSaltSize = 8;

inline constexpr char kPasswordMessage[] = "Failed to decrypt the key file.  Check password.";
inline constexpr char kPassphraseMessage[] =
    "Failed to decrypt the key file rescue.  Check passphrase.";

// What the module binds when it loads.
struct Bound {
  py::module_ crypto;  // random, SHA384 and to_pem_private are read at each call
  py::object engines;  // pbkdf2.engines, looked up by version at each use
  py::object aes_encrypt;
  py::object aes_decrypt;
  py::object create_iv;
  py::object decryption_error;
  py::object get_hash;
  py::object uuid;
  py::object lb_section;
  py::object lb;
  py::object rescue_class;  // LockboxRescue, once it exists
};
using BoundPtr = std::shared_ptr<Bound>;

// Produces the secret's bytes; called only once the engine is known, so a
// missing engine is reported before a secret of the wrong type.
using SecretFn = std::function<py::object()>;

// Writes `value` as one section (LBSection bytes) under the secret, with the
// PBKDF2 engine of `version`: fresh salt and IV, AES-256-CTR, no tag. The
// values are held by the call: the host code it runs may rebind the members
// they came from.
py::object WriteSection(const Bound& bound, py::object value, const SecretFn& secret,
                        py::object version);

// Reads the JSON value of a parsed section. Plaintext that is not UTF-8 (the
// sign of a wrong secret) raises DecryptionError(wrong_secret_message).
py::object ReadSection(const Bound& bound, py::object section, const SecretFn& secret,
                       py::object version, const char* wrong_secret_message);

// A password or passphrase without a UTF-8 form (lone surrogates) fails with
// the host's UnicodeEncodeError, which carries the whole text. This masks
// every character but the ones that failed; type and message stay the same.
void MaskSecret(py::error_already_set& error);

// The stored bytes to parse: no bytes at all parse as empty input.
py::object Stored(const py::object& enc_data);

void RegisterLockboxRescue(py::module_& m, const BoundPtr& bound);
void RegisterLockbox(py::module_& m, const BoundPtr& bound);

}  // namespace vimzo::python::lockbox

#endif  // VIMZO_PYTHON_VIMZO_CRYPTO_LOCKBOX_IMPL_LOCKBOX_H_
