// Elliptic-curve keys over OpenSSL's EVP_PKEY: loading from PEM and DER,
// generation, ECDSA with SHA-384 (DER signatures) and raw ECDH. Keys must be on
// a named curve; which curve the system accepts is the caller's policy.
#ifndef VIMZO_LIB_CRYPTO_EC_KEY_H_
#define VIMZO_LIB_CRYPTO_EC_KEY_H_

#include <memory>
#include <string>

#include "lib/bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vimzo::crypto {

inline constexpr char kP384GroupName[] = "secp384r1";
inline constexpr std::size_t kP384FieldSize = 48;
inline constexpr std::size_t kP384SharedSecretSize = kP384FieldSize;

class EcPublicKey {
 public:
  // Each loader throws InvalidInput for data that is not an EC public key on
  // a named curve (malformed, another algorithm, a point not on the curve).
  static EcPublicKey FromPem(ByteView pem);
  static EcPublicKey FromDer(ByteView der);  // X.509 SubjectPublicKeyInfo

  Bytes ToDer() const;  // SubjectPublicKeyInfo, uncompressed point
  std::string ToPem() const;
  std::string GroupName() const;  // OpenSSL's short name, e.g. "secp384r1"
  int Bits() const;
  Bytes X() const;  // big-endian, padded to the field size
  Bytes Y() const;

  // ECDSA with SHA-384 over the whole message; the signature must be strict
  // DER. False for any signature that does not verify.
  [[nodiscard]] bool VerifySha384(ByteView message, ByteView der_signature) const;

  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  explicit EcPublicKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  friend class EcPrivateKey;
  std::shared_ptr<EVP_PKEY> pkey_;
};

class EcPrivateKey {
 public:
  // `group` is an OpenSSL curve name such as kP384GroupName.
  static EcPrivateKey Generate(const std::string& group);
  // Unencrypted PKCS #8 or SEC 1 PEM; encrypted keys are refused without
  // ever prompting for a password. The DER must be strict (minimal lengths,
  // nothing after the key), the scalar in [1, n-1], and a public point that
  // the key carries must be the scalar times the generator; a key without
  // its point loads (its point is derived) and writes it from then on.
  static EcPrivateKey FromPem(ByteView pem);

  std::string ToPem() const;  // unencrypted PKCS #8
  EcPublicKey PublicKey() const;
  std::string GroupName() const;
  int Bits() const;
  SecretBytes PrivateScalar() const;  // big-endian, padded to the field size

  Bytes SignSha384(ByteView message) const;  // DER-encoded (r, s)

  // Raw ECDH shared secret (the x-coordinate). Throws InvalidInput when the
  // peer lies on another curve or is not a valid point.
  SecretBytes Derive(const EcPublicKey& peer) const;

  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  explicit EcPrivateKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<EVP_PKEY> pkey_;
};

// Whether the private key that FromPem would read from `pem` carries its
// public point. Only the layout is read (InvalidInput where it is not strict
// DER); the key itself is not checked.
bool PemPrivateKeyCarriesPublicPoint(ByteView pem);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_EC_KEY_H_
