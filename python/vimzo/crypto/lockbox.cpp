// The user's key file: the key-ring section encrypted under a key derived
// from the hashed password, and the rescue section that holds the hashed
// password under a key derived from the passphrase.
#include "python/vimzo/crypto/lockbox_impl/lockbox.h"

#include <pybind11/pybind11.h>

#include <memory>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(lockbox, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::lockbox;
  m.doc() = "Key files: Lockbox and its rescue section, LockboxRescue.";

  auto bound = std::make_shared<Bound>();
  py::module_ record = py::module_::import("vimzo._record");
  py::module_ pbkdf2 = py::module_::import("vimzo.crypto.pbkdf2");
  py::module_ aes = py::module_::import("vimzo.crypto.aes");
  bound->engines = pbkdf2.attr("engines");
  bound->aes_encrypt = aes.attr("encrypt");
  bound->aes_decrypt = aes.attr("decrypt");
  bound->create_iv = aes.attr("create_iv");
  bound->decryption_error = aes.attr("DecryptionError");
  bound->get_hash = py::module_::import("vimzo.crypto.hash").attr("get_hash");
  bound->uuid = py::module_::import("vimzo.utils").attr("UUID");
  bound->crypto = py::module_::import("vimzo.crypto");
  m.attr("crypto") = bound->crypto;

  bound->lb_section = record.attr("LBSection");
  bound->lb = record.attr("LB");
  m.attr("LBSection") = bound->lb_section;
  m.attr("LB") = bound->lb;
  m.attr("VERSION") = kVersion;

  RegisterLockbox(m, bound);
  RegisterLockboxRescue(m, bound);
}
