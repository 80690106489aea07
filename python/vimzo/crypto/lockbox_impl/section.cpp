#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>

#include "lib/bytes.h"
#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/support/json.h"
#include "python/vimzo/crypto/lockbox_impl/lockbox.h"

namespace vimzo::python::lockbox {
namespace {

// The UTF-8 JSON text of `value`, as a bytes object.
py::object JsonBytes(const py::handle& value) {
  std::string text = DumpJson(value);
  py::bytes bytes(text);
  Wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return bytes;
}

}  // namespace

void MaskSecret(py::error_already_set& error) {
  if (!error.matches(PyExc_UnicodeEncodeError)) return;
  py::object value = error.value();
  try {
    py::object text = value.attr("object");
    Py_ssize_t length = static_cast<Py_ssize_t>(py::len(text));
    Py_ssize_t start = std::clamp<Py_ssize_t>(value.attr("start").cast<Py_ssize_t>(), 0, length);
    Py_ssize_t end = std::clamp<Py_ssize_t>(value.attr("end").cast<Py_ssize_t>(), start, length);
    py::str star("*");
    py::object masked =
        star * py::int_(start) + text[py::slice(start, end, 1)] + star * py::int_(length - end);
    value.attr("object") = masked;
    value.attr("args") =
        py::make_tuple(value.attr("encoding"), masked, start, end, value.attr("reason"));
  } catch (py::error_already_set&) {
    // Not the host's own shape: keep nothing of the text.
    value.attr("object") = py::str();
    value.attr("args") = py::tuple();
  }
}

py::object Stored(const py::object& enc_data) {
  return enc_data.is_none() ? py::bytes() : enc_data;
}

py::object WriteSection(const Bound& bound, py::object value, const SecretFn& secret,
                        py::object version) {
  py::object salt = bound.crypto.attr("random")(kSaltSize);
  py::object iv = bound.create_iv();
  py::object kdf = bound.engines[version](py::arg("salt") = salt);
  SecretBytesObject key = [&] {
    SecretBytesObject secret_bytes(secret());
    return SecretBytesObject(kdf.attr("derive")(secret_bytes.get()));
  }();
  SecretBytesObject plaintext(JsonBytes(value));
  py::object ciphertext = bound.aes_encrypt(py::arg("iv") = iv, py::arg("cipher_key") = key.get(),
                                            py::arg("data") = plaintext.get());
  py::dict fields;
  fields["salt_length"] = py::len(salt);
  fields["salt"] = salt;
  fields["iv_length"] = py::len(iv);
  fields["iv"] = iv;
  fields["encrypted_length"] = py::len(ciphertext);
  fields["encrypted"] = ciphertext;
  return bound.lb_section.attr("build")(fields);
}

py::object ReadSection(const Bound& bound, py::object section, const SecretFn& secret,
                       py::object version, const char* wrong_secret_message) {
  py::object kdf = bound.engines[version](py::arg("salt") = section.attr("salt"));
  SecretBytesObject secret_bytes(secret());
  SecretBytesObject key(kdf.attr("derive")(secret_bytes.get()));
  SecretBytesObject plaintext(bound.aes_decrypt(py::arg("iv") = section.attr("iv"),
                                                py::arg("cipher_key") = key.get(),
                                                py::arg("data") = section.attr("encrypted")));
  try {
    return LoadJson(plaintext.get());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_UnicodeDecodeError)) {
      // The JSON reader's error carries the whole text it read; that text is
      // a plaintext of the key file and must not leave with the error.
      if (py::hasattr(error.value(), "doc")) error.value().attr("doc") = py::str();
      throw;
    }
  }
  // Raised here, once the decoding error (which holds the plaintext) is gone,
  // so that nothing of it is chained to what the caller sees.
  Raise(bound.decryption_error, wrong_secret_message);
}

}  // namespace vimzo::python::lockbox
