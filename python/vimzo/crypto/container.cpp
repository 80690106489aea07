// Containers: a JSON header and a content payload, each encrypted with
// AES-256-CTR and authenticated with HMAC-SHA384 under keys drawn per
// container, and the binary forms of the container and of its keys.
#include "python/vimzo/crypto/container_impl/container.h"

#include <pybind11/pybind11.h>

#include <memory>

#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(container, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::container;
  m.doc() = "Containers: Container, its Header and payloads, and ContainerKeys.";

  // Every bound function's lambda holds a copy of this pointer, so the shared state lives as long
  // as any function of the module.
  auto bound = std::make_shared<Bound>();
  py::module_ datetime = py::module_::import("datetime");
  bound->datetime_type = datetime.attr("datetime");
  // Bound once here, so a later replacement of datetime.datetime.now is not seen by containers.
  bound->now = bound->datetime_type.attr("now");
  bound->utc = datetime.attr("timezone").attr("utc");
  py::module_ logging = py::module_::import("logging");
  bound->uuid4 = py::module_::import("uuid").attr("uuid4");
  py::module_ record = py::module_::import("vimzo._record");
  bound->uuid = py::module_::import("vimzo.utils").attr("UUID");
  bound->providers = py::module_::import("vimzo.providers");
  bound->crypto = py::module_::import("vimzo.crypto");
  bound->hmac = py::module_::import("vimzo.crypto.hmac");
  bound->create_iv = bound->crypto.attr("aes").attr("create_iv");
  bound->random = bound->crypto.attr("random");
  // Re-exported so the module's names resolve to the very objects the functions use.
  m.attr("UUID") = bound->uuid;
  m.attr("providers") = bound->providers;
  m.attr("crypto") = bound->crypto;
  m.attr("hmac") = bound->hmac;

  // The logger is exposed as the module's `log`, the same object the functions write to.
  bound->log = Logger("vimzo.crypto.container");
  m.attr("log") = bound->log.object();
  m.attr("VERSION") = kVersion;
  m.attr("KEY_BLOB_VERSION") = kKeyBlobVersion;
  m.attr("CIPHER_KEY_LENGTH") = kCipherKeyLength;

  // The section record type is only re-exported; the container and key records are also kept in
  // Bound for building and parsing.
  m.attr("ContainerSectionStruct") = record.attr("ContainerSectionStruct");
  bound->container_struct = record.attr("ContainerStruct");
  m.attr("ContainerStruct") = bound->container_struct;
  bound->keys_struct = record.attr("ContainerKeysStruct");
  m.attr("ContainerKeysStruct") = bound->keys_struct;

  {
    // The two section functions carry their documentation text alone.
    py::options options;
    // Scoped to this block, so the classes registered after it keep their generated signatures.
    options.disable_function_signatures();
    m.def(
        "_encrypt",
        [bound](const py::object& ptxt, const py::object& container_keys) {
          return EncryptSection(*bound, ptxt, container_keys);
        },
        py::arg("ptxt"), py::arg("container_keys"), "Encrypts str/byte data with container keys.");
    m.def(
        "_decrypt",
        [bound](const py::object& ciphertxt, const py::object& container_keys) {
          return DecryptSection(*bound, ciphertxt, container_keys);
        },
        py::arg("ciphertxt"), py::arg("container_keys"), "Decrypts byte data with container keys.");
  }

  // Order matters: RegisterContainer reads bound->raw_payload_class when it registers, as the
  // default `content_cls` of Container's __init__, so the payload classes are registered before
  // it.
  RegisterContainerKeys(m, bound);
  RegisterPayloads(m, bound);
  RegisterContainer(m, bound);
}
