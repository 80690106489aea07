// The integrated encryption scheme that seals a short secret (a container's
// key blob) for one recipient: a fresh ephemeral P-384 key, ECDH with the
// recipient's derivation key, KDF2, AES-256-CTR, and an ECDSA-SHA384
// signature by the sender over the ciphertext. The message is an IESStruct.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "lib/bytes.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

constexpr int kVersion = 1;
constexpr int kCipherAlgorithmIndex = 0;  // AES-256-CTR, the only cipher
// Logged with the container id filled in, not as a %-format with arguments.
constexpr char kUnverifiedPrefix[] = "Unable to verify signature for container ID: ";

// What the module binds when it loads. The primitives (aes, p384, ecdsa,
// KDF2, to_der_public) are read from the crypto entry at every call.
struct Bound {
  py::module_ crypto;
  py::object ecdhe;
  py::object key_type;
  py::object uuid;
  py::object uuid4;
  py::object ies_struct;
  py::object invalid_signature;
  Logger log;
};

py::object Encrypt(const Bound& bound, const py::object& data, const py::object& sender_keys,
                   const py::object& recip_keys, py::object obj_id) {
  if (obj_id.is_none()) obj_id = bound.uuid4();
  py::object recip_key = recip_keys.attr("get_first_valid")(bound.key_type.attr("DERIVATION"));
  py::object sender_key = sender_keys.attr("get_first_valid")(bound.key_type.attr("AUTH"));
  py::object sender_public = sender_key.attr("public");

  py::object ephemeral = bound.crypto.attr("p384").attr("generate_private_key")();
  py::object ephemeral_public = ephemeral.attr("public_key")();
  py::object aes = bound.crypto.attr("aes");
  py::object ciphertext;
  py::object iv;
  {
    SecretBytesObject shared(bound.ecdhe.attr("exchange")(ephemeral, recip_key.attr("public")));
    SecretBytesObject cipher_key(bound.crypto.attr("KDF2")(shared.get()));
    iv = aes.attr("create_iv")();
    ciphertext = aes.attr("encrypt")(py::arg("data") = data,
                                     py::arg("cipher_key") = cipher_key.get(), py::arg("iv") = iv);
  }
  py::object signature =
      bound.crypto.attr("ecdsa").attr("sign")(sender_key.attr("private"), ciphertext);
  py::object to_der_public = bound.crypto.attr("to_der_public");
  py::object derivation_public_key = to_der_public(ephemeral_public);
  py::object sender_public_key = to_der_public(sender_public);

  // The id is read only now, after the cryptographic steps.
  py::object oid =
      PyUnicode_Check(obj_id.ptr()) ? bound.uuid(obj_id).attr("bytes_le") : obj_id.attr("bytes_le");
  py::object sender_user_id = bound.uuid(sender_key.attr("user_id")).attr("bytes_le");

  // Length fields are left out: the record facility writes each one as the
  // byte count of the field it counts.
  py::dict fields;
  fields["version"] = kVersion;
  fields["oid"] = oid;
  fields["recipient_derivation_key_index"] = recip_key.attr("index");
  fields["sender_signing_key_index"] = sender_key.attr("index");
  fields["cipher_algorithm_index"] = kCipherAlgorithmIndex;
  fields["derivation_public_key"] = derivation_public_key;
  fields["iv"] = iv;
  fields["encrypted_key_blob"] = ciphertext;
  fields["signature"] = signature;
  fields["sender_public_key"] = sender_public_key;
  fields["sender_user_id"] = sender_user_id;
  return bound.ies_struct.attr("build")(fields);
}

py::object Decrypt(const Bound& bound, const py::object& data, const py::object& recip_keys,
                   const py::object& sender_keys) {
  py::object message = bound.ies_struct.attr("parse")(data);
  py::object blob = message.attr("encrypted_key_blob");
  py::object p384 = bound.crypto.attr("p384");

  // A ring given by the caller is trusted over the key the message carries;
  // a ring without the index the message names is an error, not a fallback.
  py::object verification_key;
  if (!sender_keys.is_none() && IsTrue(sender_keys)) {
    py::object signing_keys = sender_keys[bound.key_type.attr("AUTH")];
    verification_key =
        py::object(signing_keys[message.attr("sender_signing_key_index")]).attr("public");
  } else {
    verification_key = p384.attr("load_der_public_key")(message.attr("sender_public_key"));
  }
  try {
    bound.crypto.attr("ecdsa").attr("verify")(verification_key, blob, message.attr("signature"));
  } catch (py::error_already_set& error) {
    if (Matches(error, bound.invalid_signature)) {
      py::object container_id = bound.uuid(py::arg("bytes_le") = message.attr("oid"));
      const std::string text = kUnverifiedPrefix + py::str(container_id).cast<std::string>();
      bound.log.Error(text.c_str());
    }
    throw;
  }

  py::object derivation_keys = recip_keys[bound.key_type.attr("DERIVATION")];
  py::object recip_private =
      py::object(derivation_keys[message.attr("recipient_derivation_key_index")]).attr("private");
  py::object ephemeral_public =
      p384.attr("load_der_public_key")(message.attr("derivation_public_key"));
  SecretBytesObject shared(bound.ecdhe.attr("exchange")(recip_private, ephemeral_public));
  SecretBytesObject cipher_key(bound.crypto.attr("KDF2")(shared.get()));
  return bound.crypto.attr("aes").attr("decrypt")(py::arg("data") = blob,
                                                  py::arg("cipher_key") = cipher_key.get(),
                                                  py::arg("iv") = message.attr("iv"));
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(ies, m) {
  using namespace vimzo::python;
  m.doc() = "Seals a short secret for one recipient's derivation key, signed by the sender.";

  auto bound = std::make_shared<Bound>();
  bound->crypto = py::module_::import("vimzo.crypto");
  bound->ecdhe = bound->crypto.attr("ecdhe");
  bound->key_type = py::module_::import("vimzo.crypto.keys").attr("KeyType");
  bound->uuid = py::module_::import("vimzo.utils").attr("UUID");
  bound->uuid4 = py::module_::import("uuid").attr("uuid4");
  bound->ies_struct = py::module_::import("vimzo._record").attr("IESStruct");
  bound->invalid_signature = bound->crypto.attr("InvalidSignature");
  bound->log = Logger("vimzo.crypto.ies");

  m.attr("VERSION") = kVersion;
  m.attr("log") = bound->log.object();
  m.attr("IESStruct") = bound->ies_struct;

  m.def(
      "encrypt",
      [bound](const py::object& data, const py::object& sender_keys, const py::object& recip_keys,
              const py::object& obj_id) {
        return Encrypt(*bound, data, sender_keys, recip_keys, obj_id);
      },
      py::arg("data"), py::arg("sender_keys"), py::arg("recip_keys"),
      py::arg("obj_id") = py::none(),
      "Seals `data` for the first active derivation key of `recip_keys`, signed by the first "
      "active signing key of `sender_keys`; returns the IESStruct bytes. `obj_id` (UUID or its "
      "text; a new random id when None) is carried as the message's object id.");
  m.def(
      "decrypt",
      [bound](const py::object& data, const py::object& recip_keys, const py::object& sender_keys) {
        return Decrypt(*bound, data, recip_keys, sender_keys);
      },
      py::arg("data"), py::arg("recip_keys"), py::arg("sender_keys") = py::none(),
      "Opens an IESStruct message after checking its signature: with the signing key of "
      "`sender_keys` at the index the message names, or, when no ring is given, with the "
      "sender public key the message carries.");
}
