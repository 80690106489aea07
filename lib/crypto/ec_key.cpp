#include "lib/crypto/ec_key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/crypto/ssl_ptr.h"
#include "lib/error.h"

namespace vimzo::crypto {
namespace {

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

SslPtr<BIO> MemoryBio(ByteView data) {
  if (data.size() > INT_MAX) throw InvalidInput("key data too large");
  // An empty span may carry a null pointer, which BIO_new_mem_buf refuses as
  // an internal error rather than reading as no data.
  static const unsigned char kEmpty = 0;
  const unsigned char* bytes = data.empty() ? &kEmpty : data.data();
  SslPtr<BIO> bio(BIO_new_mem_buf(bytes, static_cast<int>(data.size())));
  if (!bio) ThrowSslFailure("BIO_new_mem_buf");
  return bio;
}

std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string GroupOf(EVP_PKEY* pkey) {
  char name[80];
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                     &length) != 1) {
    TakeSslError();
    return "";
  }
  return std::string(name, length);
}

Bytes BigNumParam(EVP_PKEY* pkey, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) ThrowSslFailure(param);
  SslPtr<BIGNUM> bn(raw);
  int size = (EVP_PKEY_get_bits(pkey) + 7) / 8;
  Bytes out(static_cast<std::size_t>(size));
  if (BN_bn2binpad(bn.get(), out.data(), size) != size) ThrowSslFailure(param);
  return out;
}

// Accepts only EC keys on a named curve whose public point is a finite point.
// Explicit curve parameters are refused even when they spell out a named
// curve: OpenSSL then names the group but does not check every parameter (a
// wrong or missing cofactor still maps to the named curve).
void CheckEcKey(EVP_PKEY* pkey, const char* what) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    throw InvalidInput(std::string(what) + " is not an EC key");
  }
  char encoding[32];
  std::size_t encoding_length = 0;
  if (GroupOf(pkey).empty() ||
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof(encoding),
                                     &encoding_length) != 1 ||
      std::string(encoding, encoding_length) != OSSL_PKEY_EC_ENCODING_GROUP) {
    TakeSslError();
    throw InvalidInput(std::string(what) + " is not on a named curve");
  }
  BIGNUM* x = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1) {
    TakeSslError();
    throw InvalidInput(std::string(what) + " has no valid public point");
  }
  BN_free(x);
}

// ---- strict DER of private keys ---------------------------------------------
//
// OpenSSL reads BER lengths and leaves whatever follows a key unread. Someone
// who can change a key's bytes without reading them (a file under counter
// mode and no tag) could then end the key before its public point and change
// its scalar unseen. These readers take only DER: one-byte tags, definite
// lengths in the fewest bytes, each element ending where its parent does and
// nothing after the key; OpenSSL then decodes what passed.

[[noreturn]] void NotStrictDer() { throw InvalidInput("private key is not strict DER"); }

class DerReader {
 public:
  explicit DerReader(ByteView data) : rest_(data) {}

  bool NextIs(std::uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }

  // The contents of the next element, which must carry `tag`.
  ByteView Read(std::uint8_t tag) {
    if (!NextIs(tag) || rest_.size() < 2) NotStrictDer();
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      // 0x80 alone is BER's indefinite length; a long form must be needed
      // and start with a non-zero byte.
      const std::size_t digits = length & 0x7f;
      if (digits == 0 || digits > 3 || rest_.size() < 2 + digits || rest_[2] == 0) NotStrictDer();
      length = 0;
      for (std::size_t i = 0; i < digits; ++i) length = length << 8 | rest_[2 + i];
      if (length < 0x80) NotStrictDer();
      header += digits;
    }
    if (rest_.size() - header < length) NotStrictDer();
    ByteView contents = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return contents;
  }

  void ExpectEnd() const {
    if (!rest_.empty()) NotStrictDer();
  }

 private:
  ByteView rest_;
};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kCurveTag = 0xa0;      // [0] ECParameters
constexpr std::uint8_t kPublicKeyTag = 0xa1;  // [1] publicKey
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

bool Same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The parts of a private key's DER that OpenSSL's key object does not tell.
struct PrivateKeyParts {
  ByteView scalar;
  std::optional<ByteView> public_point;  // X9.62 encoding, when the key carries it
};

// SEC 1 ECPrivateKey: version 1, the scalar, then optionally the named curve
// and the public point. Inside PKCS #8, `curve` is the curve OID the outer
// structure names, which the inner one must repeat if it names one.
PrivateKeyParts ReadEcPrivateKey(ByteView der, std::optional<ByteView> curve) {
  DerReader outer(der);
  DerReader key(outer.Read(kSequence));
  outer.ExpectEnd();
  if (!Same(key.Read(kInteger), std::array<std::uint8_t, 1>{1})) NotStrictDer();
  PrivateKeyParts parts;
  parts.scalar = key.Read(kOctetString);
  if (key.NextIs(kCurveTag)) {
    DerReader parameters(key.Read(kCurveTag));
    ByteView named = parameters.Read(kObjectId);
    parameters.ExpectEnd();
    if (curve && !Same(named, *curve)) throw InvalidInput("private key names two curves");
    curve = named;
  }
  if (!curve) throw InvalidInput("private key names no curve");
  if (key.NextIs(kPublicKeyTag)) {
    DerReader wrapper(key.Read(kPublicKeyTag));
    ByteView bits = wrapper.Read(kBitString);
    wrapper.ExpectEnd();
    // A point is whole bytes: no unused bits.
    if (bits.empty() || bits[0] != 0) NotStrictDer();
    parts.public_point = bits.subspan(1);
  }
  key.ExpectEnd();
  return parts;
}

// PKCS #8 PrivateKeyInfo, version 0, of an EC key on a named curve; no
// attributes.
PrivateKeyParts ReadPrivateKeyInfo(ByteView der) {
  DerReader outer(der);
  DerReader info(outer.Read(kSequence));
  outer.ExpectEnd();
  if (!Same(info.Read(kInteger), std::array<std::uint8_t, 1>{0})) NotStrictDer();
  DerReader algorithm(info.Read(kSequence));
  if (!Same(algorithm.Read(kObjectId), kEcPublicKeyOid)) {
    throw InvalidInput("private key is not an EC key");
  }
  ByteView curve = algorithm.Read(kObjectId);
  algorithm.ExpectEnd();
  ByteView key = info.Read(kOctetString);
  info.ExpectEnd();
  return ReadEcPrivateKey(key, curve);
}

// Never prompts: an encrypted PEM key simply fails to load.
int NoPassword(char*, int, int, void*) { return -1; }

// The DER of the first private key in PEM text, as OpenSSL's PEM reader finds it.
struct PemPrivateKey {
  SecretBytes der;
  bool pkcs8 = false;  // else SEC 1

  // Strictly read; views into `der`.
  PrivateKeyParts Parts() const {
    return pkcs8 ? ReadPrivateKeyInfo(der.view()) : ReadEcPrivateKey(der.view(), std::nullopt);
  }
};

// An unencrypted PKCS #8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY") key;
// anything else is refused.
PemPrivateKey ReadPem(ByteView pem) {
  SslPtr<BIO> bio = MemoryBio(pem);
  char* name = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (PEM_bytes_read_bio(&data, &size, &name, PEM_STRING_EVP_PKEY, bio.get(), NoPassword,
                         nullptr) != 1) {
    TakeSslError();
    throw InvalidInput("Could not deserialize PEM private key");
  }
  PemPrivateKey key;
  key.der = SecretBytes(ByteView(data, static_cast<std::size_t>(size)));
  OPENSSL_clear_free(data, static_cast<std::size_t>(size));
  const std::string label(name);
  OPENSSL_free(name);
  if (label == PEM_STRING_PKCS8INF) {
    key.pkcs8 = true;
  } else if (label != PEM_STRING_ECPRIVATEKEY) {
    throw InvalidInput("PEM private key is not an unencrypted EC key");
  }
  return key;
}

// Only scalars in [1, n-1], written in the group order's width, make a key
// (OpenSSL alone reads n+1 and beyond and signs with it), and a public point
// that the key carries must be the scalar times the generator: OpenSSL keeps
// that point as it was read, so a changed scalar would sign unnoticed.
void CheckPrivateKey(EVP_PKEY* pkey, const PrivateKeyParts& parts) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    TakeSslError();
    throw InvalidInput("private key has no scalar");
  }
  SslPtr<BIGNUM> scalar(raw);
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(OBJ_sn2nid(GroupOf(pkey).c_str())), EC_GROUP_free);
  if (!group) ThrowSslFailure("EC_GROUP_new_by_curve_name");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(scalar.get()) || BN_is_negative(scalar.get()) ||
      BN_cmp(scalar.get(), order) >= 0) {
    throw InvalidInput("private key scalar is out of range");
  }
  if (parts.scalar.size() != static_cast<std::size_t>(BN_num_bytes(order))) {
    throw InvalidInput("private key scalar is not of the group order's width");
  }
  if (!parts.public_point) return;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> expected(EC_POINT_new(group.get()),
                                                               EC_POINT_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> carried(EC_POINT_new(group.get()),
                                                              EC_POINT_free);
  if (!ctx || !expected || !carried ||
      EC_POINT_mul(group.get(), expected.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) {
    ThrowSslFailure("EC_POINT_mul");
  }
  if (EC_POINT_oct2point(group.get(), carried.get(), parts.public_point->data(),
                         parts.public_point->size(), ctx.get()) != 1) {
    TakeSslError();
    throw InvalidInput("private key carries an invalid public point");
  }
  if (EC_POINT_cmp(group.get(), expected.get(), carried.get(), ctx.get()) != 0) {
    TakeSslError();
    throw InvalidInput("private key does not match its public point");
  }
}

// OpenSSL 3.0's decoders hand a key to the first key manager that takes it,
// whatever the default properties say, so in FIPS mode a key read from PEM or
// DER would be held by the default provider. It moves to the key manager that
// a fetch picks now: the provider in force holds every key we use.
std::shared_ptr<EVP_PKEY> HeldByFetchedProvider(std::shared_ptr<EVP_PKEY> pkey, int selection,
                                                const char* what) {
  SslPtr<EVP_KEYMGMT> keymgmt(EVP_KEYMGMT_fetch(/*libctx=*/nullptr, "EC", /*properties=*/nullptr));
  if (!keymgmt) ThrowSslFailure("cannot fetch the EC key manager");
  if (EVP_KEYMGMT_get0_provider(keymgmt.get()) == EVP_PKEY_get0_provider(pkey.get())) {
    return pkey;
  }
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(pkey.get(), selection, &params) != 1) ThrowSslFailure("EVP_PKEY_todata");
  auto wipe_and_free = [](OSSL_PARAM* list) {
    for (OSSL_PARAM* p = list; p->key != nullptr; ++p) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(list);
  };
  std::unique_ptr<OSSL_PARAM, decltype(wipe_and_free)> owned(params, wipe_and_free);
  SslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) != 1) {
    // The provider in force refuses the key itself (a curve FIPS does not allow).
    TakeSslError();
    throw InvalidInput(std::string(what) + " is not usable with the provider in force");
  }
  return Share(raw);
}

// Every P-384 key in its usual SubjectPublicKeyInfo (named curve,
// uncompressed point), as ToDer writes it, is these bytes and the point.
constexpr std::uint8_t kP384SpkiPrefix[] = {0x30, 0x76, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86,
                                            0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x05, 0x2b,
                                            0x81, 0x04, 0x00, 0x22, 0x03, 0x62, 0x00};
constexpr std::size_t kP384PointSize = 1 + 2 * kP384FieldSize;
constexpr std::size_t kP384SpkiSize = sizeof kP384SpkiPrefix + kP384PointSize;
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----\n";

// OpenSSL's decoders take about twenty times as long as building the key
// from its point, so a P-384 key in its usual form is built from the point by
// the key manager in force, which checks that it lies on the curve. Null for
// anything else, which the decoders then read (and refuse) as before.
std::shared_ptr<EVP_PKEY> P384FromSpki(ByteView der) {
  if (der.size() != kP384SpkiSize ||
      !std::equal(std::begin(kP384SpkiPrefix), std::end(kP384SpkiPrefix), der.begin()) ||
      der[sizeof kP384SpkiPrefix] != POINT_CONVERSION_UNCOMPRESSED) {
    return nullptr;
  }
  char group[] = "secp384r1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(der.data()) + sizeof kP384SpkiPrefix,
          kP384PointSize),
      OSSL_PARAM_construct_end()};
  SslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    TakeSslError();
    return nullptr;
  }
  return Share(raw);
}

// The same for PEM text exactly as PEM_write_bio_PUBKEY writes such a key:
// its 120 bytes in base64 lines of 64, 64 and 32 characters.
std::shared_ptr<EVP_PKEY> P384FromPem(ByteView pem) {
  constexpr int kLines[] = {64, 64, 32};
  static_assert(64 + 64 + 32 == kP384SpkiSize / 3 * 4);
  const std::string_view text = AsChars(pem);
  if (text.size() !=
          kPemBegin.size() + kP384SpkiSize / 3 * 4 + std::size(kLines) + kPemEnd.size() ||
      !text.starts_with(kPemBegin) || !text.ends_with(kPemEnd)) {
    return nullptr;
  }
  std::uint8_t der[kP384SpkiSize];
  std::uint8_t* out = der;
  const char* line = text.data() + kPemBegin.size();
  for (const int chars : kLines) {
    const bool base64 = std::all_of(line, line + chars, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
    if (!base64 || line[chars] != '\n' ||
        EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(line), chars) !=
            chars / 4 * 3) {
      return nullptr;
    }
    out += chars / 4 * 3;
    line += chars + 1;
  }
  return P384FromSpki(ByteView(der, sizeof der));
}

}  // namespace

EcPublicKey EcPublicKey::FromPem(ByteView pem) {
  if (auto pkey = P384FromPem(pem)) return EcPublicKey(std::move(pkey));
  SslPtr<BIO> bio = MemoryBio(pem);
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr);
  if (raw == nullptr) {
    TakeSslError();
    throw InvalidInput("Could not deserialize PEM public key");
  }
  auto pkey = Share(raw);
  CheckEcKey(pkey.get(), "public key");
  return EcPublicKey(HeldByFetchedProvider(std::move(pkey), EVP_PKEY_PUBLIC_KEY, "public key"));
}

EcPublicKey EcPublicKey::FromDer(ByteView der) {
  if (auto pkey = P384FromSpki(der)) return EcPublicKey(std::move(pkey));
  if (der.size() > LONG_MAX) throw InvalidInput("key data too large");
  const unsigned char* cursor = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  if (raw == nullptr) {
    TakeSslError();
    throw InvalidInput("Could not deserialize DER public key");
  }
  auto pkey = Share(raw);
  if (cursor != der.data() + der.size()) {
    throw InvalidInput("Trailing data after DER public key");
  }
  CheckEcKey(pkey.get(), "public key");
  return EcPublicKey(HeldByFetchedProvider(std::move(pkey), EVP_PKEY_PUBLIC_KEY, "public key"));
}

Bytes EcPublicKey::ToDer() const {
  unsigned char* out = nullptr;
  int size = i2d_PUBKEY(pkey_.get(), &out);
  if (size <= 0) ThrowSslFailure("i2d_PUBKEY");
  Bytes der(out, out + size);
  OPENSSL_free(out);
  return der;
}

std::string EcPublicKey::ToPem() const {
  SslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) != 1) {
    ThrowSslFailure("PEM_write_bio_PUBKEY");
  }
  return ReadBio(bio.get());
}

std::string EcPublicKey::GroupName() const { return GroupOf(pkey_.get()); }
int EcPublicKey::Bits() const { return EVP_PKEY_get_bits(pkey_.get()); }
Bytes EcPublicKey::X() const { return BigNumParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes EcPublicKey::Y() const { return BigNumParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y); }

bool EcPublicKey::VerifySha384(ByteView message, ByteView der_signature) const {
  SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) ThrowSslFailure("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA384", nullptr, nullptr, pkey_.get(),
                              nullptr) != 1) {
    ThrowSslFailure("ECDSA verify init");
  }
  int result = EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(),
                                message.data(), message.size());
  TakeSslError();
  return result == 1;
}

EcPrivateKey EcPrivateKey::Generate(const std::string& group) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.c_str());
  if (raw == nullptr) ThrowSslFailure("EC key generation on " + group);
  return EcPrivateKey(Share(raw));
}

EcPrivateKey EcPrivateKey::FromPem(ByteView pem) {
  const PemPrivateKey read = ReadPem(pem);
  const PrivateKeyParts parts = read.Parts();
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", read.pkcs8 ? "PrivateKeyInfo" : "type-specific",
                                    "EC", EVP_PKEY_KEYPAIR, /*libctx=*/nullptr,
                                    /*propquery=*/nullptr),
      OSSL_DECODER_CTX_free);
  const unsigned char* cursor = read.der.data();
  std::size_t left = read.der.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &cursor, &left) != 1 || raw == nullptr) {
    TakeSslError();
    if (raw != nullptr) EVP_PKEY_free(raw);
    throw InvalidInput("Could not deserialize PEM private key");
  }
  auto pkey = Share(raw);
  if (left != 0) NotStrictDer();
  CheckEcKey(pkey.get(), "private key");
  CheckPrivateKey(pkey.get(), parts);
  pkey = HeldByFetchedProvider(std::move(pkey), EVP_PKEY_KEYPAIR, "private key");
  // A key read without its point writes it from now on, as every key of ours does.
  if (EVP_PKEY_set_int_param(pkey.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 1) != 1) {
    ThrowSslFailure("EVP_PKEY_set_int_param");
  }
  return EcPrivateKey(std::move(pkey));
}

bool PemPrivateKeyCarriesPublicPoint(ByteView pem) {
  return ReadPem(pem).Parts().public_point.has_value();
}

std::string EcPrivateKey::ToPem() const {
  SslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    ThrowSslFailure("PEM_write_bio_PrivateKey");
  }
  std::string pem = ReadBio(bio.get());
  // The BIO's buffer held the key in clear; wipe it before it is freed.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return pem;
}

EcPublicKey EcPrivateKey::PublicKey() const {
  // A new key from the group and the encoded point: the public half then
  // shares nothing mutable with the private key. (An SPKI round trip would do
  // the same at several times the cost.)
  std::string group = GroupOf(pkey_.get());
  unsigned char point[256];
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                      &point_size) != 1) {
    ThrowSslFailure("EVP_PKEY_get_octet_string_param");
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, point_size),
      OSSL_PARAM_construct_end()};
  SslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ThrowSslFailure("EVP_PKEY_fromdata");
  }
  return EcPublicKey(Share(raw));
}

std::string EcPrivateKey::GroupName() const { return GroupOf(pkey_.get()); }
int EcPrivateKey::Bits() const { return EVP_PKEY_get_bits(pkey_.get()); }

SecretBytes EcPrivateKey::PrivateScalar() const {
  Bytes scalar = BigNumParam(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  SecretBytes out(scalar);
  Wipe(scalar);
  return out;
}

Bytes EcPrivateKey::SignSha384(ByteView message) const {
  SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) ThrowSslFailure("EVP_MD_CTX_new");
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA384", nullptr, nullptr, pkey_.get(), nullptr) !=
      1) {
    ThrowSslFailure("ECDSA sign init");
  }
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) {
    ThrowSslFailure("ECDSA sign");
  }
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    ThrowSslFailure("ECDSA sign");
  }
  signature.resize(size);
  return signature;
}

SecretBytes EcPrivateKey::Derive(const EcPublicKey& peer) const {
  SslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  if (!ctx) ThrowSslFailure("EVP_PKEY_CTX_new_from_pkey");
  // The full peer check also proves the point's order, a costly scalar
  // multiplication that P-384 (cofactor 1) does not need: a point on the curve
  // is in the prime-order group. The quick check (finite, on the curve) is
  // enough and costs a fraction of the exchange.
  SslPtr<EVP_PKEY_CTX> peer_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!peer_ctx) ThrowSslFailure("EVP_PKEY_CTX_new_from_pkey");
  std::size_t size = 0;
  if (GroupOf(peer.get()) != GroupOf(pkey_.get()) ||
      EVP_PKEY_public_check_quick(peer_ctx.get()) != 1 || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), /*validate_peer=*/0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    TakeSslError();
    throw InvalidInput("Error computing shared key.");
  }
  SecretBytes secret(size);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1) {
    TakeSslError();
    throw InvalidInput("Error computing shared key.");
  }
  return secret;
}

}  // namespace vimzo::crypto
