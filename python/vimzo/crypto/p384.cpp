// P-384 key generation and the one gate for outside key material: anything
// that is not an EC key on P-384 is refused here, with one INFO record.
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

constexpr char kPemPublicMessage[] = "Public Key is not an EC P384 key in PEM format.";
constexpr char kPemPrivateMessage[] = "Private Key is not an EC P384 in PEM foramt.";
constexpr char kDerPublicMessage[] = "Public Key is not an EC P384 key in DER format.";

// Describes one loader: the backend method to call, the refusal text, whether a str is first
// encoded to UTF-8, and whether a private key (loaded with a None password) is expected.
struct Loader {
  const char* method;
  const char* message;
  bool accepts_text;
  bool is_private;
};

}  // namespace

VIMZO_MODULE(p384, m) {
  using vimzo::python::Logger;
  m.doc() = "P-384 key generation and loading.";

  // The crypto backend and ec are read once, at import, and captured by every function below.
  py::module_ crypto = py::module_::import("vimzo.crypto");
  py::object backend = crypto.attr("backend");
  py::object ec = crypto.attr("ec");
  Logger log("vimzo.crypto.p384");
  m.attr("log") = log.object();

  m.def(
      "generate_private_key",
      [ec, backend]() { return ec.attr("generate_private_key")(ec.attr("SECP384R1")(), backend); },
      "A new P-384 private key.");

  auto define_loader = [&](const char* name, Loader loader) {
    py::object key_type =
        ec.attr(loader.is_private ? "EllipticCurvePrivateKey" : "EllipticCurvePublicKey");
    py::object curve_type = ec.attr("SECP384R1");
    m.def(
        name,
        [backend, log, loader, key_type, curve_type](const py::object& key) {
          // The same text goes to the INFO record and to the ValueError.
          auto refuse = [&]() {
            // The text itself is the record's message (it holds no %).
            log.Info(loader.message);
            vimzo::python::Raise(PyExc_ValueError, loader.message);
          };
          py::object loaded;
          try {
            py::object data = key;
            if (loader.accepts_text && PyUnicode_Check(key.ptr())) {
              data = key.attr("encode")("utf-8");
            }
            py::object method = backend.attr(loader.method);
            // Private keys are loaded with no password, so an encrypted PEM fails to load and is
            // refused.
            loaded = loader.is_private ? method(data, py::none()) : method(data);
          } catch (py::error_already_set& e) {
            // The crypto library's own error is not passed on.
            if (!e.matches(PyExc_Exception)) throw;
          }
          // Refused when loading failed, the object is not the expected EC key type, or its curve
          // is not SECP384R1; a valid P-256 PEM, for example, loads but fails the curve test.
          if (!loaded || !py::isinstance(loaded, key_type) ||
              !py::isinstance(loaded.attr("curve"), curve_type)) {
            refuse();
          }
          return loaded;
        },
        py::arg("key"));
  };
  // Both PEM loaders accept str or bytes; the DER loader takes its input unchanged.
  define_loader("load_pem_public_key", {"load_pem_public_key", kPemPublicMessage, true, false});
  define_loader("load_pem_private_key", {"load_pem_private_key", kPemPrivateMessage, true, true});
  define_loader("load_der_public_key", {"load_der_public_key", kDerPublicMessage, false, false});
}
