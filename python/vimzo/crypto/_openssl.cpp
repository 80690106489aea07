// The crypto entry's OpenSSL backend: the backend handle, hash and curve
// descriptions, EC key objects, cipher/HMAC/PBKDF2 contexts and the entry's
// helper functions. The deliverable modules reach all of it through Python
// (`vimzo.crypto.backend`, `vimzo.crypto.ec`, ...), never through these types.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "lib/codec/hex.h"
#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/ec_key.h"
#include "lib/crypto/fips.h"
#include "lib/crypto/hmac_sha384.h"
#include "lib/crypto/random.h"
#include "lib/error.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/module.h"

namespace vimzo::python {
namespace {

using crypto::EcPrivateKey;
using crypto::EcPublicKey;

// The module-wide InvalidSignature type. It stays null until module initialization creates it.
// Both PublicKey::Verify and HmacContext::Verify raise it.
PyObject* g_invalid_signature = nullptr;

// ---- algorithm descriptions ----------------------------------------------

struct Sha384Algorithm {};

// A curve description as the host sees it. The Python side cannot construct it directly, because
// no constructor is bound. Generate reads only `name` from it, never `key_size`.
struct EllipticCurve {
  std::string name;
  int key_size;
};
// Registered as a subclass of EllipticCurve, so isinstance checks for EllipticCurve accept it. It
// is the one curve class Python code can instantiate.
struct Secp384r1 : EllipticCurve {
  Secp384r1() : EllipticCurve{"secp384r1", 384} {}
};

// Holds any object as its hash. The object is not checked until Sign or Verify passes it to
// RequireSha384.
struct EcdsaAlgorithm {
  py::object algorithm;
};
// A pure type marker: Exchange checks only that the algorithm is an instance of it.
struct EcdhAlgorithm {};

// Host-facing names for OpenSSL's short curve names.
std::string HostCurveName(const std::string& openssl_name) {
  // Only these two OpenSSL names are renamed, so "prime256v1" becomes "secp256r1". Any other name,
  // including an unrecognized one, passes through unchanged.
  if (openssl_name == "prime256v1") return "secp256r1";
  if (openssl_name == "prime192v1") return "secp192r1";
  return openssl_name;
}

// The P-384 group gets a SECP384R1 instance, so callers see the exact subclass. Every other group
// gets a plain EllipticCurve with its host-facing name and OpenSSL's bit count. Both key types
// build a fresh curve object on each `curve` read through this.
py::object CurveObject(const std::string& openssl_name, int bits) {
  if (openssl_name == crypto::kP384GroupName) return py::cast(Secp384r1());
  return py::cast(EllipticCurve{HostCurveName(openssl_name), bits});
}

// Goes through Python's int.from_bytes with "big" order, so arbitrary lengths work. For example,
// bytes 01 00 give 256, and empty input gives 0. The builtins module is looked up again on every
// call.
py::int_ IntFromBigEndian(ByteView bytes) {
  py::object from_bytes = py::module_::import("builtins").attr("int").attr("from_bytes");
  return from_bytes(ToPyBytes(bytes), "big");
}

// Shared gate for every hash parameter in this module. Any object that is not a SHA384 instance,
// None included, is rejected with ValueError before other arguments are read.
void RequireSha384(const py::handle& algorithm) {
  if (!py::isinstance<Sha384Algorithm>(algorithm)) {
    Raise(PyExc_ValueError, "Unsupported hash algorithm; only SHA384 is available.");
  }
}

// ---- key numbers -----------------------------------------------------------

struct PublicNumbers {
  py::int_ x;
  py::int_ y;
  // Any object at the C++ level. The bound constructor admits only EllipticCurve instances, and
  // Numbers() fills it from CurveObject, so `name` is always present for Equals and hashing.
  py::object curve;

  // Curves compare by name alone. A SECP384R1 and a plain EllipticCurve with the same name are
  // therefore equal, and key_size is ignored.
  bool Equals(const PublicNumbers& other) const {
    return x.equal(other.x) && y.equal(other.y) &&
           curve.attr("name").equal(other.curve.attr("name"));
  }
};

struct PrivateNumbers {
  py::int_ private_value;
  PublicNumbers public_numbers;

  // Equal only when both the scalar and the full public numbers (x, y, curve name) match.
  bool Equals(const PrivateNumbers& other) const {
    return private_value.equal(other.private_value) && public_numbers.Equals(other.public_numbers);
  }
};

// ---- key objects -----------------------------------------------------------

struct PublicKey {
  EcPublicKey key;

  py::object Curve() const { return CurveObject(key.GroupName(), key.Bits()); }

  // Both coordinates come back from the key as big-endian bytes and are turned into Python ints.
  PublicNumbers Numbers() const {
    return PublicNumbers{IntFromBigEndian(key.X()), IntFromBigEndian(key.Y()), Curve()};
  }

  // Checks the algorithm's type first, then its hash, and only then reads the buffers. The buffers
  // are taken with the GIL held, and only the OpenSSL check runs without it. Success returns None.
  void Verify(const py::handle& signature, const py::handle& data,
              const py::handle& algorithm) const {
    if (!py::isinstance<EcdsaAlgorithm>(algorithm)) {
      Raise(PyExc_ValueError, "Unsupported signature algorithm.");
    }
    RequireSha384(algorithm.cast<const EcdsaAlgorithm&>().algorithm);
    BytesView sig(signature, "signature");
    BytesView message(data, "data");
    bool valid;
    {
      py::gil_scoped_release release;
      valid = key.VerifySha384(message.view(), sig.view());
    }
    // The failure is raised as the bare InvalidSignature type with no message, unlike the HMAC
    // path.
    if (!valid) RaiseBare(g_invalid_signature);
  }
};

struct PrivateKey {
  EcPrivateKey key;

  py::object Curve() const { return CurveObject(key.GroupName(), key.Bits()); }

  // Each call wraps a newly derived public key in its own PublicKey object.
  PublicKey Public() const { return PublicKey{key.PublicKey()}; }

  // The scalar is held in SecretBytes while it is converted to a Python int.
  PrivateNumbers Numbers() const {
    SecretBytes scalar = key.PrivateScalar();
    return PrivateNumbers{IntFromBigEndian(scalar.view()), Public().Numbers()};
  }

  // Runs the same two algorithm checks as Verify. The signature bytes are whatever SignSha384
  // produces, and they are produced with the GIL released.
  py::bytes Sign(const py::handle& data, const py::handle& algorithm) const {
    if (!py::isinstance<EcdsaAlgorithm>(algorithm)) {
      Raise(PyExc_ValueError, "Unsupported signature algorithm.");
    }
    RequireSha384(algorithm.cast<const EcdsaAlgorithm&>().algorithm);
    BytesView message(data, "data");
    Bytes signature;
    {
      py::gil_scoped_release release;
      signature = key.SignSha384(message.view());
    }
    return ToPyBytes(signature);
  }

  // An algorithm of the wrong type raises ValueError before the peer is inspected. A peer of the
  // wrong type then raises TypeError. The raw shared secret is returned; KDF2 below turns such a
  // secret into an AES key.
  py::bytes Exchange(const py::handle& algorithm, const py::handle& peer) const {
    if (!py::isinstance<EcdhAlgorithm>(algorithm)) {
      Raise(PyExc_ValueError, "Unsupported EC exchange algorithm.");
    }
    if (!py::isinstance<PublicKey>(peer)) {
      Raise(PyExc_TypeError, "peer_public_key must be an EllipticCurvePublicKey");
    }
    const EcPublicKey& peer_key = peer.cast<const PublicKey&>().key;
    SecretBytes secret;
    {
      py::gil_scoped_release release;
      secret = key.Derive(peer_key);
    }
    return ToPyBytes(secret.view());
  }
};

// ---- contexts --------------------------------------------------------------

// Inputs below this size are transformed without releasing the GIL: the
// release and re-acquisition would cost more than the work (hashlib draws
// the line at the same place).
constexpr std::size_t kGilReleaseMinSize = 2048;

// Marks a context busy while its work runs without the GIL, so another
// thread that reaches the same context meanwhile gets an error instead of
// racing on (or freeing) the OpenSSL state under it. Declare it before the
// gil_scoped_release, so the flag is cleared only once the GIL is back.
class BusyScope {
 public:
  // Setting the flag in the constructor and clearing it in the destructor means the flag is
  // cleared on every exit, including exceptions.
  explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyScope() { busy_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  // A reference to the owning context's flag, so the scope must not outlive that context.
  bool& busy_;
};

// Usable until Finalize. Afterwards `ctr_` is empty and every call raises RuntimeError. In CTR
// mode each update's output has exactly the input's length.
class CipherContext {
 public:
  CipherContext(ByteView key, ByteView iv, crypto::AesCtr::Direction direction)
      : ctr_(std::in_place, key, iv, direction) {}

  py::bytes Update(const py::handle& data) {
    Check();
    BytesView in(data, "data");
    // The output is sized to the input, because CTR produces one output byte per input byte.
    BytesBuilder out(in.size());
    // For example, a 2047-byte chunk is transformed with the GIL held, while a 2048-byte chunk
    // releases it and marks the context busy.
    if (in.size() < kGilReleaseMinSize) {
      ctr_->Update(in.view(), out.view());
    } else {
      AdviseHugePages(out.view());
      BusyScope busy(busy_);
      py::gil_scoped_release release;
      ctr_->Update(in.view(), out.view());
    }
    return out.Release();
  }

  // Returns empty bytes, because CTR leaves nothing buffered for the end. Resetting `ctr_` makes
  // any later call raise "already finalized".
  py::bytes Finalize() {
    Check();
    ctr_->Finalize();
    ctr_.reset();
    return py::bytes();
  }

 private:
  // The busy check comes first, so a call that races a long update reports the other thread rather
  // than the context's state.
  void Check() const {
    if (busy_) Raise(PyExc_RuntimeError, "Context is in use by another thread.");
    if (!ctr_) Raise(PyExc_RuntimeError, "Context was already finalized.");
  }
  std::optional<crypto::AesCtr> ctr_;
  bool busy_ = false;
};

// An HMAC-SHA384 stream. Update returns None. Finalize and Verify each end the context, so exactly
// one of them can succeed once.
class HmacContext {
 public:
  explicit HmacContext(ByteView key) : mac_(std::in_place, key) {}

  void Update(const py::handle& data) {
    Check();
    BytesView in(data, "data");
    if (in.size() < kGilReleaseMinSize) {
      mac_->Update(in.view());
      return;
    }
    BusyScope busy(busy_);
    py::gil_scoped_release release;
    mac_->Update(in.view());
  }

  py::bytes Finalize() {
    Check();
    crypto::Sha384Digest tag = mac_->Finalize();
    mac_.reset();
    return ToPyBytes(tag);
  }

  // The tag comparison runs with the GIL held whatever the size. The context is cleared before the
  // result is acted on, so even after a mismatch a second verify raises RuntimeError.
  void Verify(const py::handle& signature) {
    Check();
    BytesView expected(signature, "signature");
    bool valid = mac_->Verify(expected.view());
    mac_.reset();
    // Unlike signature verification, this failure carries a message.
    if (!valid) Raise(g_invalid_signature, "Signature did not match digest.");
  }

 private:
  void Check() const {
    if (busy_) Raise(PyExc_RuntimeError, "Context is in use by another thread.");
    if (!mac_) Raise(PyExc_RuntimeError, "Context was already finalized.");
  }
  std::optional<crypto::HmacSha384> mac_;
  bool busy_ = false;
};

// The salt is copied into `salt_` at construction, so the caller's buffer need not outlive the
// context.
class Pbkdf2Context {
 public:
  Pbkdf2Context(std::size_t length, ByteView salt, std::uint32_t iterations)
      : length_(length), salt_(salt.begin(), salt.end()), iterations_(iterations) {}

  py::bytes Derive(const py::handle& key_material) {
    // `used_` is set before the key material is parsed, so even a call that fails on a bad
    // argument uses up the instance.
    if (used_) Raise(PyExc_RuntimeError, "PBKDF2 instances can only be used once.");
    used_ = true;
    BytesView secret(key_material, "key_material");
    SecretBytes key;
    {
      py::gil_scoped_release release;
      // `length_` bytes are derived with `iterations_` rounds, and the GIL is released for the
      // whole derivation.
      key = crypto::Pbkdf2HmacSha384(secret.view(), salt_, iterations_, length_);
    }
    return ToPyBytes(key.view());
  }

 private:
  std::size_t length_;
  Bytes salt_;
  std::uint32_t iterations_;
  bool used_ = false;
};

// Stateless. The module exposes one instance as `backend`, and every method builds a new key or
// context.
struct Backend {
  PublicKey LoadPemPublic(const py::handle& data) const {
    BytesView pem(data, "data");
    return PublicKey{EcPublicKey::FromPem(pem.view())};
  }

  // Any non-None password is rejected with TypeError before the PEM data is read.
  PrivateKey LoadPemPrivate(const py::handle& data, const py::handle& password) const {
    if (!password.is_none()) {
      Raise(PyExc_TypeError, "Password was given but encrypted private keys are not supported.");
    }
    BytesView pem(data, "data");
    return PrivateKey{EcPrivateKey::FromPem(pem.view())};
  }

  PublicKey LoadDerPublic(const py::handle& data) const {
    BytesView der(data, "data");
    return PublicKey{EcPublicKey::FromDer(der.view())};
  }

  // Only an EllipticCurve instance whose name equals the P-384 group name passes. Key generation
  // then runs without the GIL.
  PrivateKey Generate(const py::handle& curve) const {
    if (!py::isinstance<EllipticCurve>(curve)) {
      Raise(PyExc_TypeError, "curve must be an EllipticCurve instance");
    }
    std::string name = curve.cast<const EllipticCurve&>().name;
    // For example, a curve obtained from a prime256v1 key carries the name "secp256r1" and is
    // rejected with ValueError naming it.
    if (name != crypto::kP384GroupName) {
      Raise(PyExc_ValueError, "Curve " + name + " is not supported.");
    }
    py::gil_scoped_release release;
    return PrivateKey{EcPrivateKey::Generate(name)};
  }
};

// Equality on field values. For an object of another type, `__eq__` gives False and `__ne__` gives
// True, rather than NotImplemented.
template <typename T>
void DefineValueEquality(py::class_<T>& cls) {
  cls.def("__eq__", [](const T& self, const py::object& other) {
    return py::isinstance<T>(other) && self.Equals(other.cast<const T&>());
  });
  cls.def("__ne__", [](const T& self, const py::object& other) {
    return !(py::isinstance<T>(other) && self.Equals(other.cast<const T&>()));
  });
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(_openssl, m) {
  using namespace vimzo;
  using namespace vimzo::python;
  m.doc() = "OpenSSL backend of the vimzo crypto entry.";

  // A new exception type deriving from Exception, created on each module initialization. It is
  // kept globally so the Verify paths can raise it without a module lookup.
  g_invalid_signature =
      PyErr_NewExceptionWithDoc("vimzo.crypto.InvalidSignature",
                                "A signature or MAC did not verify.", PyExc_Exception, nullptr);
  if (g_invalid_signature == nullptr) throw py::error_already_set();
  m.add_object("InvalidSignature", py::handle(g_invalid_signature));

  // hashes
  py::module_ hashes = m.def_submodule("hashes", "Hash algorithm descriptions.");
  // All SHA384 instances compare equal, and they hash alike because the hash is taken from a
  // constant string.
  py::class_<Sha384Algorithm> sha384(hashes, "SHA384");
  sha384.def(py::init<>())
      .def("__repr__", [](const Sha384Algorithm&) { return "<SHA384>"; })
      .def("__eq__", [](const Sha384Algorithm&,
                        const py::object& other) { return py::isinstance<Sha384Algorithm>(other); })
      .def("__ne__",
           [](const Sha384Algorithm&, const py::object& other) {
             return !py::isinstance<Sha384Algorithm>(other);
           })
      .def("__hash__", [](const Sha384Algorithm&) { return py::hash(py::str("sha384")); });
  // Class-level attributes, so they can be read from the class or from any instance.
  sha384.attr("name") = "sha384";
  sha384.attr("digest_size") = crypto::kSha384DigestSize;
  sha384.attr("block_size") = crypto::kSha384BlockSize;

  // ec
  py::module_ ec = m.def_submodule("ec", "Elliptic-curve keys and algorithms.");
  // No constructor is bound, so Python code cannot create a bare EllipticCurve. It gets one only
  // from a key's `curve` property or through SECP384R1.
  py::class_<EllipticCurve>(ec, "EllipticCurve")
      .def_readonly("name", &EllipticCurve::name)
      .def_readonly("key_size", &EllipticCurve::key_size)
      .def("__repr__",
           [](const EllipticCurve& c) { return "<EllipticCurve(name=" + c.name + ")>"; });
  py::class_<Secp384r1, EllipticCurve>(ec, "SECP384R1").def(py::init<>());

  // Accepts any object as `algorithm`; whether it is SHA384 is decided later, in sign or verify.
  py::class_<EcdsaAlgorithm>(ec, "ECDSA")
      .def(py::init([](py::object algorithm) { return EcdsaAlgorithm{std::move(algorithm)}; }),
           py::arg("algorithm"))
      .def_readonly("algorithm", &EcdsaAlgorithm::algorithm);
  py::class_<EcdhAlgorithm>(ec, "ECDH").def(py::init<>());

  py::class_<PublicNumbers> public_numbers(ec, "EllipticCurvePublicNumbers");
  public_numbers
      .def(py::init([](py::int_ x, py::int_ y, py::object curve) {
             // Equality reads the curve's name, so only a curve may stand here.
             if (!py::isinstance<EllipticCurve>(curve)) {
               Raise(PyExc_TypeError, "curve must be an EllipticCurve instance");
             }
             return PublicNumbers{std::move(x), std::move(y), std::move(curve)};
           }),
           py::arg("x"), py::arg("y"), py::arg("curve"))
      .def_readonly("x", &PublicNumbers::x)
      .def_readonly("y", &PublicNumbers::y)
      .def_readonly("curve", &PublicNumbers::curve)
      .def("__hash__",
           [](const PublicNumbers& n) {
             // The hash uses the same fields Equals compares, so equal numbers hash equally.
             return py::hash(py::make_tuple(n.x, n.y, n.curve.attr("name")));
           })
      .def("__repr__", [](const PublicNumbers& n) {
        return py::str("<EllipticCurvePublicNumbers(curve={}, x={}, y={})>")
            .format(n.curve.attr("name"), n.x, n.y);
      });
  DefineValueEquality(public_numbers);

  py::class_<PrivateNumbers> private_numbers(ec, "EllipticCurvePrivateNumbers");
  private_numbers
      .def(py::init([](py::int_ value, PublicNumbers pub) {
             return PrivateNumbers{std::move(value), std::move(pub)};
           }),
           py::arg("private_value"), py::arg("public_numbers"))
      .def_readonly("private_value", &PrivateNumbers::private_value)
      .def_readonly("public_numbers", &PrivateNumbers::public_numbers)
      .def("__hash__",
           [](const PrivateNumbers& n) {
             // Hashes only the scalar and x, a subset of what Equals compares, so equal objects
             // still share a hash.
             return py::hash(py::make_tuple(n.private_value, n.public_numbers.x));
           })
      // Never print the private value.
      .def("__repr__", [](const PrivateNumbers& n) {
        return py::str("<EllipticCurvePrivateNumbers(curve={})>")
            .format(n.public_numbers.curve.attr("name"));
      });
  DefineValueEquality(private_numbers);

  // No constructor is bound. Instances come from the backend's loaders or from a private key's
  // public_key().
  py::class_<PublicKey>(ec, "EllipticCurvePublicKey")
      .def_property_readonly("curve", &PublicKey::Curve)
      .def_property_readonly("key_size", [](const PublicKey& k) { return k.key.Bits(); })
      .def("public_numbers", &PublicKey::Numbers)
      .def("verify", &PublicKey::Verify, py::arg("signature"), py::arg("data"),
           py::arg("signature_algorithm"))
      .def("__repr__", [](const PublicKey& k) {
        return "<EllipticCurvePublicKey(curve=" + HostCurveName(k.key.GroupName()) + ")>";
      });

  py::class_<PrivateKey>(ec, "EllipticCurvePrivateKey")
      .def_property_readonly("curve", &PrivateKey::Curve)
      .def_property_readonly("key_size", [](const PrivateKey& k) { return k.key.Bits(); })
      .def("public_key", &PrivateKey::Public)
      .def("private_numbers", &PrivateKey::Numbers)
      .def("sign", &PrivateKey::Sign, py::arg("data"), py::arg("signature_algorithm"))
      .def("exchange", &PrivateKey::Exchange, py::arg("algorithm"), py::arg("peer_public_key"))
      .def("__repr__", [](const PrivateKey& k) {
        return "<EllipticCurvePrivateKey(curve=" + HostCurveName(k.key.GroupName()) + ")>";
      });

  // With no backend given, the module's `backend` attribute is fetched through import on each
  // call. Otherwise any object with generate_ec_private_key is used.
  ec.def(
      "generate_private_key",
      [](const py::handle& curve, const py::object& backend) {
        if (backend.is_none()) {
          return py::module_::import("vimzo.crypto._openssl")
              .attr("backend")
              .attr("generate_ec_private_key")(curve);
        }
        return backend.attr("generate_ec_private_key")(curve);
      },
      py::arg("curve"), py::arg("backend") = py::none());

  // contexts
  py::class_<CipherContext>(m, "CipherContext")
      .def("update", &CipherContext::Update, py::arg("data"))
      .def("finalize", &CipherContext::Finalize);
  py::class_<HmacContext>(m, "HMACContext")
      .def("update", &HmacContext::Update, py::arg("data"))
      .def("finalize", &HmacContext::Finalize)
      .def("verify", &HmacContext::Verify, py::arg("signature"));
  py::class_<Pbkdf2Context>(m, "PBKDF2Context")
      .def("derive", &Pbkdf2Context::Derive, py::arg("key_material"));

  // Binds the direction once, so the encryptor and decryptor differ only in the value captured
  // here.
  auto make_cipher = [](crypto::AesCtr::Direction direction) {
    return [direction](const Backend&, const py::handle& key, const py::handle& iv) {
      BytesView key_view(key, "key");
      BytesView iv_view(iv, "nonce");
      // The key and nonce views are used only for construction; the context is returned by value
      // into a new Python object.
      return CipherContext(key_view.view(), iv_view.view(), direction);
    };
  };

  py::class_<Backend>(m, "Backend")
      .def_property_readonly_static("name", [](py::object) { return "openssl"; })
      .def("load_pem_public_key", &Backend::LoadPemPublic, py::arg("data"))
      .def("load_pem_private_key", &Backend::LoadPemPrivate, py::arg("data"),
           py::arg("password") = py::none())
      .def("load_der_public_key", &Backend::LoadDerPublic, py::arg("data"))
      .def("generate_ec_private_key", &Backend::Generate, py::arg("curve"))
      .def("aes_ctr_encryptor", make_cipher(crypto::AesCtr::Direction::kEncrypt), py::arg("key"),
           py::arg("iv"))
      .def("aes_ctr_decryptor", make_cipher(crypto::AesCtr::Direction::kDecrypt), py::arg("key"),
           py::arg("iv"))
      .def(
          "hmac",
          [](const Backend&, const py::handle& key, const py::handle& algorithm) {
            // The algorithm is checked before the key is read, so a wrong hash fails even with a
            // bad key.
            RequireSha384(algorithm);
            BytesView key_view(key, "key");
            return HmacContext(key_view.view());
          },
          py::arg("key"), py::arg("algorithm"))
      .def(
          "pbkdf2_hmac",
          [](const Backend&, const py::handle& algorithm, std::size_t length,
             const py::handle& salt, std::uint32_t iterations) {
            RequireSha384(algorithm);
            BytesView salt_view(salt, "salt");
            return Pbkdf2Context(length, salt_view.view(), iterations);
          },
          py::arg("algorithm"), py::arg("length"), py::arg("salt"), py::arg("iterations"))
      .def("__repr__", [](const Backend&) { return "<vimzo.crypto.backend openssl>"; });
  // The single Backend instance that generate_private_key falls back to.
  m.attr("backend") = Backend();

  // entry functions
  m.def(
      "random",
      [](const py::handle& count) {
        // Any integer (operator.index), as os.urandom takes it.
        Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
        // -1 is also a legitimate result, so only -1 with a pending error is treated as a failed
        // conversion. Too large a value raises OverflowError.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n < 0) Raise(PyExc_ValueError, "n must be non-negative");
        // An n of 0 yields empty bytes.
        BytesBuilder out(static_cast<std::size_t>(n));
        crypto::FillRandom(out.view());
        return out.Release();
      },
      py::arg("n"), "n cryptographically random bytes.");
  m.def(
      "SHA384",
      [](const py::handle& data) {
        // Unlike the contexts, this releases the GIL for inputs of every size.
        BytesView view(data, "data");
        crypto::Sha384Digest digest;
        {
          py::gil_scoped_release release;
          digest = crypto::Sha384(view.view());
        }
        return codec::HexLower(digest);
      },
      py::arg("data"), "Lower-case hex SHA-384 digest of bytes.");
  m.def(
      "_hash",
      [](const py::handle& data, const py::handle& algorithm) {
        RequireSha384(algorithm);
        // Text is taken as UTF-8 and hashed with the GIL held; the return value is hex text, not
        // raw bytes.
        std::string bytes = TextOrBytes(data, "data");
        return codec::HexLower(crypto::Sha384(AsBytes(bytes)));
      },
      py::arg("data"), py::arg("algorithm"),
      "Lower-case hex digest of text (as UTF-8) or bytes under a hash algorithm.");
  m.def(
      "KDF2",
      [](const py::handle& secret) {
        BytesView view(secret, "secret");
        // The output length is kAes256KeySize, derived from the shared secret alone with no extra
        // shared info.
        SecretBytes key = crypto::X963KdfSha384(view.view(), crypto::kAes256KeySize);
        return ToPyBytes(key.view());
      },
      py::arg("secret"), "ANSI X9.63 KDF with SHA-384: a 32-byte AES key from an ECDH secret.");
  m.def(
      "to_der_public",
      [](const py::handle& public_key) {
        if (!py::isinstance<PublicKey>(public_key)) {
          Raise(PyExc_TypeError, "public_key must be an EllipticCurvePublicKey");
        }
        return ToPyBytes(public_key.cast<const PublicKey&>().key.ToDer());
      },
      py::arg("public_key"), "SubjectPublicKeyInfo DER of an EC public key.");
  m.def(
      "to_pem_private",
      [](const py::handle& private_key) {
        if (!py::isinstance<PrivateKey>(private_key)) {
          Raise(PyExc_TypeError, "private_key must be an EllipticCurvePrivateKey");
        }
        // The local PEM copy is overwritten once the bytes object exists, so the string's buffer
        // does not hold key text after return.
        std::string pem = private_key.cast<const PrivateKey&>().key.ToPem();
        py::bytes out = ToPyBytes(pem);
        Wipe({reinterpret_cast<std::uint8_t*>(pem.data()), pem.size()});
        return out;
      },
      py::arg("private_key"), "Unencrypted PKCS #8 PEM of an EC private key.");
  m.def(
      "enable_fips",
      [] {
        // Raised even under -O: a security mode that silently stays off would
        // report a failure as success.
        if (!crypto::EnableFips()) RaiseBare(PyExc_AssertionError);
      },
      "Switch OpenSSL into FIPS mode; AssertionError when it cannot.");
}
