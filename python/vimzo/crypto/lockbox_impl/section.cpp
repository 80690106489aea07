#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "lib/bytes.h"
#include "python/support/errors.h"
#include "python/support/json.h"
#include "python/vimzo/crypto/lockbox_impl/lockbox.h"

namespace vimzo::python::lockbox {
namespace {

// Holds a bytes object with secret content (a derived key, a plaintext) that
// this call made and alone references, and wipes it before letting it go.
// Objects that someone else also holds, or that the host shares (the empty
// and one-byte bytes), are left alone.
class SecretObject {
 public:
  explicit SecretObject(py::object object) : object_(std::move(object)) {}
  SecretObject(const SecretObject&) = delete;
  SecretObject& operator=(const SecretObject&) = delete;
  ~SecretObject() {
    PyObject* raw = object_.ptr();
    if (raw != nullptr && PyBytes_CheckExact(raw) && Py_REFCNT(raw) == 1 &&
        PyBytes_GET_SIZE(raw) > 1) {
      Wipe({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(raw))});
    }
  }
  const py::object& get() const { return object_; }

 private:
  py::object object_;
};

// The UTF-8 JSON text of `value`, as a bytes object.
py::object JsonBytes(const py::handle& value) {
  std::string text = DumpJson(value);
  py::bytes bytes(text);
  Wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return bytes;
}

}  // namespace

py::object Stored(const py::object& enc_data) {
  return enc_data.is_none() ? py::bytes() : enc_data;
}

py::object WriteSection(const Bound& bound, const py::handle& value, const SecretFn& secret,
                        const py::handle& version) {
  py::object salt = bound.crypto.attr("random")(kSaltSize);
  py::object iv = bound.create_iv();
  py::object kdf = bound.engines[version](py::arg("salt") = salt);
  SecretObject key = [&] {
    SecretObject secret_bytes(secret());
    return SecretObject(kdf.attr("derive")(secret_bytes.get()));
  }();
  SecretObject plaintext(JsonBytes(value));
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

py::object ReadSection(const Bound& bound, const py::handle& section, const SecretFn& secret,
                       const py::handle& version, const char* wrong_secret_message) {
  py::object kdf = bound.engines[version](py::arg("salt") = section.attr("salt"));
  SecretObject secret_bytes(secret());
  SecretObject key(kdf.attr("derive")(secret_bytes.get()));
  SecretObject plaintext(bound.aes_decrypt(py::arg("iv") = section.attr("iv"),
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
