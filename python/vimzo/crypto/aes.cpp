// AES-256 in counter mode with fresh 16-byte initial counter blocks, and the
// library's DecryptionError. Reads the crypto entry's backend and random at
// every call, so a replaced backend takes effect at once.
#include <pybind11/pybind11.h>

#include "lib/crypto/aes_ctr.h"
#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

// Runs `data` through one backend cipher context, named by `context`, so encrypt and decrypt share
// one path: update gives the bulk, and finalize gives whatever the context still held.
py::bytes Transform(const py::module_& crypto, const char* context, const py::object& data,
                    const py::object& cipher_key, const py::object& iv) {
  py::object ctx = crypto.attr("backend").attr(context)(cipher_key, iv);
  py::bytes out = ctx.attr("update")(data);
  py::bytes tail = ctx.attr("finalize")();
  // Counter mode buffers nothing; concatenate only if a backend ever does.
  if (PyBytes_GET_SIZE(tail.ptr()) == 0) return out;
  // PyNumber_Add hands back a new reference, which reinterpret_steal takes over without adding
  // another.
  return py::reinterpret_steal<py::bytes>(PyNumber_Add(out.ptr(), tail.ptr()));
}

}  // namespace

VIMZO_MODULE(aes, m) {
  m.doc() = "AES-256-CTR encryption and the library's DecryptionError.";

  py::module_ crypto = py::module_::import("vimzo.crypto");
  py::object pad = py::module_::import("vimzo.utils").attr("pad");

  // With AES's 128-bit block, 128 / 16 gives 8: the count of random bytes, half of the 16-byte
  // counter block.
  const int nonce_length = static_cast<int>(vimzo::crypto::kAesBlockBits) / 16;
  m.attr("NONCE_LENGTH") = nonce_length;

  // A plain Python exception derived from Exception; its dotted name sets the class's module to
  // vimzo.crypto.aes.
  PyObject* decryption_error =
      PyErr_NewExceptionWithDoc("vimzo.crypto.aes.DecryptionError",
                                "Data that cannot be decrypted.", PyExc_Exception, nullptr);
  // A null result leaves the Python error set; rethrowing it makes the import fail.
  if (decryption_error == nullptr) throw py::error_already_set();
  m.add_object("DecryptionError", py::handle(decryption_error));

  m.def(
      "encrypt",
      [crypto](const py::object& data, const py::object& cipher_key, const py::object& iv) {
        return Transform(crypto, "aes_ctr_encryptor", data, cipher_key, iv);
      },
      py::arg("data"), py::arg("cipher_key"), py::arg("iv"),
      "AES-CTR ciphertext of `data`, exactly as long as `data`.");
  m.def(
      "decrypt",
      [crypto](const py::object& data, const py::object& cipher_key, const py::object& iv) {
        // Counter mode decrypts with the same keystream XOR as it encrypts; only the backend
        // context's name differs from encrypt.
        return Transform(crypto, "aes_ctr_decryptor", data, cipher_key, iv);
      },
      py::arg("data"), py::arg("cipher_key"), py::arg("iv"),
      "AES-CTR plaintext of `data`; detects nothing, a wrong key gives other bytes.");
  m.def(
      "create_iv",
      [crypto, pad, nonce_length]() -> py::bytes {
        py::object nonce = crypto.attr("random")(nonce_length);
        // The 8 random bytes are padded to length 2 * 8 = 16, one full counter block.
        return pad(nonce, py::arg("length") = 2 * nonce_length);
      },
      "A fresh 16-byte initial counter block from 8 random bytes.");
  m.def(
      "create_key",
      [crypto]() -> py::bytes { return crypto.attr("random")(vimzo::crypto::kAes256KeySize); },
      "32 random bytes: a fresh AES-256 key.");
}
