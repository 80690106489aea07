#include "lib/crypto/ec_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "lib/crypto/ssl_ptr.h"
#include "lib/error.h"
#include "tests/lib/crypto/fips_mode.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

// ---- DER and PEM built by the tests themselves ------------------------------

Bytes DerLength(std::size_t length) {
  if (length < 0x80) return {static_cast<std::uint8_t>(length)};
  Bytes digits;
  for (; length > 0; length >>= 8) digits.insert(digits.begin(), length & 0xff);
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes DerTlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  Bytes length = DerLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kSecp384r1Oid = Hex("06052b81040022");
const Bytes kEcPublicKeyOid = Hex("06072a8648ce3d0201");

// SubjectPublicKeyInfo around a raw X9.62 point, as a peer that sends bare
// points would have to be read.
Bytes SpkiOfPoint(ByteView point) {
  Bytes algorithm = DerTlv(0x30, Concat({kEcPublicKeyOid, kSecp384r1Oid}));
  Bytes bit_string = DerTlv(0x03, Concat({Bytes{0x00}, point}));
  return DerTlv(0x30, Concat({algorithm, bit_string}));
}

std::string Pem(const std::string& label, ByteView der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(written));
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

// SEC 1 ECPrivateKey on P-384 with the scalar alone; OpenSSL computes the
// public point when it reads it.
std::string Sec1PemOfScalar(ByteView scalar) {
  Bytes padded(kP384FieldSize, 0);
  // Scalars come with a sign byte (49 bytes) or short; left-pad to 48.
  while (!scalar.empty() && scalar.size() > kP384FieldSize && scalar[0] == 0) {
    scalar = scalar.subspan(1);
  }
  std::copy(scalar.begin(), scalar.end(), padded.end() - static_cast<long>(scalar.size()));
  Bytes der =
      DerTlv(0x30, Concat({Hex("020101"), DerTlv(0x04, padded), DerTlv(0xa0, kSecp384r1Oid)}));
  return Pem("EC PRIVATE KEY", der);
}

ByteView View(const std::string& text) { return AsBytes(text); }

// ---- ECDSA ----------------------------------------------------------------------

// Every valid signature verifies and every invalid one (BER forms included)
// is refused.
TEST(EcdsaTest, WycheproofVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/ecdsa_secp384r1_sha384_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    EcPublicKey key = EcPublicKey::FromDer(Hex(c.group.at("publicKeyDer")));
    ASSERT_EQ(key.GroupName(), kP384GroupName);
    bool verified = key.VerifySha384(Hex(c.test.at("msg")), Hex(c.test.at("sig")));
    EXPECT_EQ(verified, c.result() == "valid") << c.result();
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

TEST(EcdsaTest, WycheproofPemAndDerKeysAreTheSameKey) {
  nlohmann::json file = testing::ReadVectors("wycheproof/ecdsa_secp384r1_sha384_test.json");
  for (const auto& group : file.at("testGroups")) {
    EcPublicKey from_der = EcPublicKey::FromDer(Hex(group.at("publicKeyDer")));
    EcPublicKey from_pem = EcPublicKey::FromPem(View(group.at("publicKeyPem").get<std::string>()));
    std::string uncompressed = group.at("publicKey").at("uncompressed").get<std::string>();
    EXPECT_EQ("04" + HexOf(from_der.X()) + HexOf(from_der.Y()), uncompressed);
    EXPECT_EQ(from_pem.X(), from_der.X());
    EXPECT_EQ(from_pem.Y(), from_der.Y());
    EXPECT_EQ(HexOf(from_der.ToDer()), group.at("publicKeyDer").get<std::string>());
  }
}

class EcKeyPairTest : public ::testing::Test {
 protected:
  EcPrivateKey alice_ = EcPrivateKey::Generate(kP384GroupName);
  EcPrivateKey bob_ = EcPrivateKey::Generate(kP384GroupName);
  Bytes message_ = ToBytes("2024-01-01T00:00:00+00:00");
};

TEST_F(EcKeyPairTest, SignaturesVerifyUnderTheirOwnKeyOnly) {
  Bytes signature = alice_.SignSha384(message_);
  EXPECT_TRUE(alice_.PublicKey().VerifySha384(message_, signature));
  EXPECT_FALSE(bob_.PublicKey().VerifySha384(message_, signature));

  Bytes other_message = message_;
  other_message[0] ^= 0x01;
  EXPECT_FALSE(alice_.PublicKey().VerifySha384(other_message, signature));

  for (std::size_t i = 0; i < signature.size(); ++i) {
    Bytes changed = signature;
    changed[i] ^= 0x01;
    EXPECT_FALSE(alice_.PublicKey().VerifySha384(message_, changed)) << "byte " << i;
  }
  EXPECT_FALSE(alice_.PublicKey().VerifySha384(message_, {}));
  EXPECT_FALSE(alice_.PublicKey().VerifySha384(message_, ByteView(signature).first(8)));
}

TEST_F(EcKeyPairTest, EachSignatureIsFreshAndEmptyMessagesSign) {
  Bytes first = alice_.SignSha384({});
  Bytes second = alice_.SignSha384({});
  EXPECT_NE(first, second);
  EXPECT_TRUE(alice_.PublicKey().VerifySha384({}, first));
  EXPECT_TRUE(alice_.PublicKey().VerifySha384({}, second));
}

// ---- ECDH -----------------------------------------------------------------------

TEST_F(EcKeyPairTest, BothSidesDeriveTheSame48ByteSecret) {
  SecretBytes ab = alice_.Derive(bob_.PublicKey());
  SecretBytes ba = bob_.Derive(alice_.PublicKey());
  EXPECT_EQ(ab.size(), kP384SharedSecretSize);
  EXPECT_EQ(HexOf(ab.view()), HexOf(ba.view()));
}

TEST_F(EcKeyPairTest, DeriveRefusesAPeerOnAnotherCurve) {
  EcPrivateKey p256 = EcPrivateKey::Generate("prime256v1");
  EXPECT_THROW(alice_.Derive(p256.PublicKey()), InvalidInput);
  EXPECT_THROW(p256.Derive(alice_.PublicKey()), InvalidInput);
}

// What a test case's key exchange came to.
struct Exchange {
  std::optional<std::string> secret;  // hex; empty optional when refused
  std::string refusal;
};

// Policy for "acceptable": the library may refuse such a case, or accept it
// and give exactly the stated secret, but only when every flag of the case is
// on this list: a compressed point, or a lax (BER) encoding of a key on the
// named curve, which OpenSSL reads as the same key. Explicit curve parameters
// (UnnamedCurve and its companions) are always refused. A wrong secret is a
// failure whatever the verdict.
const std::set<std::string> kAcceptableFlagsAllowed = {"CompressedPoint", "CompressedPublic",
                                                       "InvalidAsn", "InvalidPem"};

void CheckEcdhVerdict(const testing::WycheproofCase& c, const Exchange& exchange) {
  SCOPED_TRACE(c.Describe());
  std::string shared = c.test.at("shared").get<std::string>();
  if (exchange.secret.has_value()) {
    EXPECT_NE(c.result(), "invalid") << "accepted an invalid case";
    EXPECT_EQ(*exchange.secret, shared) << "wrong secret";
    if (c.result() == "acceptable") {
      for (const auto& flag : c.test.at("flags")) {
        EXPECT_TRUE(kAcceptableFlagsAllowed.count(flag.get<std::string>()))
            << "accepted an acceptable case flagged " << flag;
      }
    }
  } else {
    EXPECT_NE(c.result(), "valid") << "refused a valid case: " << exchange.refusal;
  }
}

template <typename LoadPeer, typename LoadPrivate>
Exchange RunExchange(LoadPeer load_peer, LoadPrivate load_private) {
  // The private keys of these files are all sound; a failure to load one is
  // the test's failure, not a refusal.
  EcPrivateKey own = load_private();
  try {
    EcPublicKey peer = load_peer();
    return {HexOf(own.Derive(peer).view()), ""};
  } catch (const InvalidInput& e) {
    return {std::nullopt, e.what()};
  }
}

TEST(EcdhTest, WycheproofAsnVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/ecdh_secp384r1_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    Exchange exchange = RunExchange(
        [&] { return EcPublicKey::FromDer(Hex(c.test.at("public"))); },
        [&] { return EcPrivateKey::FromPem(View(Sec1PemOfScalar(Hex(c.test.at("private"))))); });
    CheckEcdhVerdict(c, exchange);
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

TEST(EcdhTest, WycheproofPemVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/ecdh_secp384r1_pem_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    std::string pub = c.test.at("public").get<std::string>();
    std::string priv = c.test.at("private").get<std::string>();
    Exchange exchange = RunExchange([&] { return EcPublicKey::FromPem(View(pub)); },
                                    [&] { return EcPrivateKey::FromPem(View(priv)); });
    CheckEcdhVerdict(c, exchange);
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

TEST(EcdhTest, WycheproofRawPointVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/ecdh_secp384r1_ecpoint_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    Exchange exchange = RunExchange(
        [&] { return EcPublicKey::FromDer(SpkiOfPoint(Hex(c.test.at("public")))); },
        [&] { return EcPrivateKey::FromPem(View(Sec1PemOfScalar(Hex(c.test.at("private"))))); });
    CheckEcdhVerdict(c, exchange);
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

// ---- encodings ------------------------------------------------------------------

TEST_F(EcKeyPairTest, PemAndDerRoundTripsKeepTheKey) {
  EcPrivateKey reloaded = EcPrivateKey::FromPem(View(alice_.ToPem()));
  EXPECT_EQ(HexOf(reloaded.PrivateScalar().view()), HexOf(alice_.PrivateScalar().view()));
  EXPECT_EQ(reloaded.PublicKey().ToDer(), alice_.PublicKey().ToDer());
  EXPECT_EQ(alice_.ToPem().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  EcPublicKey pub = alice_.PublicKey();
  Bytes der = pub.ToDer();
  EXPECT_EQ(der.size(), 120u);  // SPKI with an uncompressed 97-byte point
  EcPublicKey from_der = EcPublicKey::FromDer(der);
  EcPublicKey from_pem = EcPublicKey::FromPem(View(pub.ToPem()));
  for (const EcPublicKey* key : {&from_der, &from_pem}) {
    EXPECT_EQ(key->X(), pub.X());
    EXPECT_EQ(key->Y(), pub.Y());
    EXPECT_EQ(key->GroupName(), kP384GroupName);
    EXPECT_EQ(key->Bits(), 384);
    EXPECT_EQ(key->X().size(), kP384FieldSize);
  }
  EXPECT_EQ(alice_.PrivateScalar().size(), kP384FieldSize);
}

// A P-384 key in the layout ToPem and ToDer write is built from its point;
// every other layout goes through OpenSSL's decoders. Both read alike.
TEST_F(EcKeyPairTest, PublicKeysReadAlikeInEveryLayout) {
  const EcPublicKey pub = alice_.PublicKey();
  const std::string pem = pub.ToPem();
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  Bytes off_curve = pub.ToDer();
  off_curve.back() ^= 1;
  const std::string off_curve_pem = Pem("PUBLIC KEY", off_curve);
  ASSERT_EQ(off_curve_pem.size(), pem.size());
  const struct {
    const char* name;
    std::string pem;
    bool loads;
  } cases[] = {
      {"as written", pem, true},
      {"CRLF line ends", replace(pem, "\n", "\r\n"), true},
      {"text before and after", "key:\n" + pem + "trailer\n", true},
      {"the base64 on one line",
       "-----BEGIN PUBLIC KEY-----\n" + replace(pem.substr(27, 163), "\n", "") +
           "\n-----END PUBLIC KEY-----\n",
       true},
      {"a point off the curve", off_curve_pem, false},
      {"a byte outside base64 in its place", pem.substr(0, 40) + "*" + pem.substr(41), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loads) {
      EXPECT_EQ(EcPublicKey::FromPem(View(c.pem)).ToDer(), pub.ToDer());
    } else {
      EXPECT_THROW(EcPublicKey::FromPem(View(c.pem)), InvalidInput);
    }
  }
  EXPECT_THROW(EcPublicKey::FromDer(off_curve), InvalidInput);
}

TEST_F(EcKeyPairTest, Sec1PemLoadsLikePkcs8) {
  std::string sec1 = Sec1PemOfScalar(alice_.PrivateScalar().view());
  EcPrivateKey loaded = EcPrivateKey::FromPem(View(sec1));
  EXPECT_EQ(loaded.PublicKey().ToDer(), alice_.PublicKey().ToDer());
}

// A private key's layouts, built from its parts; `point` is left out when empty.
Bytes EcPrivateKeyDer(ByteView scalar, ByteView point, bool with_curve) {
  Bytes body = Concat({Hex("020101"), DerTlv(0x04, scalar)});
  if (with_curve) body = Concat({body, DerTlv(0xa0, kSecp384r1Oid)});
  if (!point.empty()) {
    body = Concat({body, DerTlv(0xa1, DerTlv(0x03, Concat({Bytes{0x00}, point})))});
  }
  return DerTlv(0x30, body);
}

Bytes Sec1Der(ByteView scalar, ByteView point) { return EcPrivateKeyDer(scalar, point, true); }

Bytes Pkcs8Der(ByteView scalar, ByteView point) {
  return DerTlv(0x30, Concat({Hex("020100"), DerTlv(0x30, Concat({kEcPublicKeyOid, kSecp384r1Oid})),
                              DerTlv(0x04, EcPrivateKeyDer(scalar, point, false))}));
}

Bytes PointOf(const EcPublicKey& key) { return Concat({Bytes{0x04}, key.X(), key.Y()}); }

Bytes Changed(Bytes data, std::size_t at, std::uint8_t value) {
  data.at(at) = value;
  return data;
}

// The key file's keys sit under counter mode without a tag: whoever holds the
// file can change any byte without knowing it. A key must therefore be strict
// DER (nothing can be cut off or hidden behind it) and its point must be its
// scalar times the generator, so that a changed scalar never signs.
TEST_F(EcKeyPairTest, PrivateKeysAreStrictDerWhosePointMatchesTheScalar) {
  const SecretBytes secret = alice_.PrivateScalar();
  const Bytes scalar(secret.view().begin(), secret.view().end());
  const Bytes point = PointOf(alice_.PublicKey());
  Bytes flipped = scalar;
  flipped[20] ^= 0x04;
  Bytes off_curve = point;
  off_curve.back() ^= 0x01;
  const Bytes pkcs8 = Pkcs8Der(scalar, point);
  const Bytes sec1 = Sec1Der(scalar, point);
  ASSERT_EQ(Pem("PRIVATE KEY", pkcs8), alice_.ToPem());  // the layout as written
  ASSERT_EQ(HexOf(ByteView(sec1).first(3)), "3081a4");
  const Bytes pointless = Pkcs8Der(scalar, {});
  Bytes trailing_pkcs8 = pkcs8;
  trailing_pkcs8.push_back(0x00);
  Bytes trailing_sec1 = sec1;
  trailing_sec1.push_back(0x00);
  Bytes indefinite = Changed(pointless, 1, 0x80);
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  Bytes long_form = pointless;
  long_form.insert(long_form.begin() + 1, 0x81);
  Bytes attributes = pkcs8;
  attributes.insert(attributes.end(), {0xa0, 0x00});
  attributes[2] += 2;

  enum Outcome { kRefused, kLoads, kLoadsWithItsPoint };
  const struct {
    const char* name;
    const char* label;
    Bytes der;
    Outcome outcome;
  } cases[] = {
      {"PKCS #8 as written", "PRIVATE KEY", pkcs8, kLoadsWithItsPoint},
      {"PKCS #8 without its point", "PRIVATE KEY", pointless, kLoads},
      {"SEC 1 with its point", "EC PRIVATE KEY", sec1, kLoadsWithItsPoint},
      {"SEC 1 without its point", "EC PRIVATE KEY", Sec1Der(scalar, {}), kLoads},
      {"PKCS #8, a bit of the scalar flipped", "PRIVATE KEY", Pkcs8Der(flipped, point), kRefused},
      {"SEC 1, a bit of the scalar flipped", "EC PRIVATE KEY", Sec1Der(flipped, point), kRefused},
      {"PKCS #8, another key's point", "PRIVATE KEY", Pkcs8Der(scalar, PointOf(bob_.PublicKey())),
       kRefused},
      {"SEC 1, another key's point", "EC PRIVATE KEY", Sec1Der(scalar, PointOf(bob_.PublicKey())),
       kRefused},
      {"a point off the curve", "PRIVATE KEY", Pkcs8Der(scalar, off_curve), kRefused},
      // 30 81 a4 to 30 81 3e: the key ends before its point, left behind.
      {"SEC 1 cut before its point", "EC PRIVATE KEY", Changed(sec1, 2, 0x3e), kRefused},
      {"PKCS #8, a byte after the key", "PRIVATE KEY", trailing_pkcs8, kRefused},
      {"SEC 1, a byte after the key", "EC PRIVATE KEY", trailing_sec1, kRefused},
      {"a long-form length the short form holds", "PRIVATE KEY", long_form, kRefused},
      {"an indefinite length", "PRIVATE KEY", indefinite, kRefused},
      {"PKCS #8 with attributes", "PRIVATE KEY", attributes, kRefused},
      {"a scalar narrower than the order", "EC PRIVATE KEY",
       Sec1Der(ByteView(scalar).subspan(1), {}), kRefused},
      {"a scalar of zero", "EC PRIVATE KEY", Sec1Der(Bytes(kP384FieldSize, 0), point), kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = Pem(c.label, c.der);
    if (c.outcome == kRefused) {
      EXPECT_THROW(EcPrivateKey::FromPem(View(pem)), InvalidInput);
      continue;
    }
    const EcPrivateKey key = EcPrivateKey::FromPem(View(pem));
    EXPECT_EQ(key.PublicKey().ToDer(), alice_.PublicKey().ToDer());
    EXPECT_TRUE(alice_.PublicKey().VerifySha384(message_, key.SignSha384(message_)));
    EXPECT_EQ(PemPrivateKeyCarriesPublicPoint(View(pem)), c.outcome == kLoadsWithItsPoint);
    // Read without its point or not, a key is written with it.
    EXPECT_EQ(key.ToPem(), alice_.ToPem());
  }
  EXPECT_THROW(PemPrivateKeyCarriesPublicPoint(View(Pem("PRIVATE KEY", trailing_pkcs8))),
               InvalidInput);
}

// Only scalars in [1, n-1] make a key; OpenSSL alone reads n+1 and beyond.
TEST(EcKeyLoadTest, PrivateScalarMustLieBelowTheGroupOrder) {
  const std::string n =
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc5"
      "2973";
  struct {
    const char* name;
    std::string scalar_hex;
    bool loads;
  } cases[] = {
      {"zero", std::string(96, '0'), false}, {"one", std::string(95, '0') + "1", true},
      {"n-1", n.substr(0, 95) + "2", true},  {"n", n, false},
      {"n+1", n.substr(0, 95) + "4", false}, {"2^384-1", std::string(96, 'f'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pem = Sec1PemOfScalar(Hex(c.scalar_hex));
    if (c.loads) {
      EcPrivateKey key = EcPrivateKey::FromPem(View(pem));
      EXPECT_EQ(HexOf(key.PrivateScalar().view()), c.scalar_hex);
    } else {
      EXPECT_THROW(EcPrivateKey::FromPem(View(pem)), InvalidInput);
    }
  }
}

std::string WritePem(const std::function<int(BIO*)>& write) {
  SslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// An encrypted key fails at once: no password is asked for, on any terminal.
// The keys are files made once by the openssl command (tests/python/data): in
// FIPS mode neither form could be written here (SEC 1 derives its key with
// MD5, and PKCS #8's PBKDF2 salt is below SP 800-132's lower bound).
TEST(EcKeyLoadTest, EncryptedPrivateKeysAreRefusedWithoutAPrompt) {
  std::string pkcs8 = testing::ReadText("../python/data/p384_private_encrypted.pem");
  std::string traditional = testing::ReadText("../python/data/p384_private_encrypted_sec1.pem");
  ASSERT_NE(pkcs8.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  ASSERT_NE(traditional.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_THROW(EcPrivateKey::FromPem(View(pkcs8)), InvalidInput);
  EXPECT_THROW(EcPrivateKey::FromPem(View(traditional)), InvalidInput);
}

TEST(EcKeyLoadTest, OtherNamedCurvesLoadAndSayWhichCurve) {
  EcPrivateKey p256 = EcPrivateKey::Generate("prime256v1");
  EcPublicKey pub = EcPublicKey::FromDer(p256.PublicKey().ToDer());
  EXPECT_EQ(pub.GroupName(), "prime256v1");
  EXPECT_EQ(pub.Bits(), 256);
  EXPECT_EQ(EcPrivateKey::FromPem(View(p256.ToPem())).GroupName(), "prime256v1");
}

TEST(EcKeyLoadTest, RefusesWhatIsNotAnEcKey) {
  EcPrivateKey p384 = EcPrivateKey::Generate(kP384GroupName);
  SslPtr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  SslPtr<EVP_PKEY> x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(rsa && x25519);
  auto public_pem = [](EVP_PKEY* key) {
    return WritePem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
  };
  auto private_pem = [](EVP_PKEY* key) {
    return WritePem([&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
  };
  std::string p384_public_pem = p384.PublicKey().ToPem();
  Bytes p384_der = p384.PublicKey().ToDer();
  Bytes trailing = p384_der;
  trailing.push_back(0);

  struct PublicCase {
    const char* name;
    bool der;
    Bytes data;
  } public_cases[] = {
      {"empty PEM", false, {}},
      {"garbage PEM", false,
       ToBytes("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")},
      {"RSA PEM", false, ToBytes(public_pem(rsa.get()))},
      {"X25519 PEM", false, ToBytes(public_pem(x25519.get()))},
      {"private key PEM", false, ToBytes(p384.ToPem())},
      {"empty DER", true, {}},
      {"PEM given as DER", true, ToBytes(p384_public_pem)},
      {"RSA DER", true, ToBytes(public_pem(rsa.get()))},
      {"truncated DER", true, Bytes(p384_der.begin(), p384_der.end() - 1)},
      {"DER with trailing byte", true, trailing},
      {"point alone", true, Bytes(p384_der.end() - 97, p384_der.end())},
  };
  for (const PublicCase& c : public_cases) {
    SCOPED_TRACE(c.name);
    if (c.der) {
      EXPECT_THROW(EcPublicKey::FromDer(c.data), InvalidInput);
    } else {
      EXPECT_THROW(EcPublicKey::FromPem(c.data), InvalidInput);
    }
  }

  struct PrivateCase {
    const char* name;
    std::string pem;
  } private_cases[] = {
      {"empty", ""},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"public key", p384_public_pem},
      {"RSA", private_pem(rsa.get())},
      {"X25519", private_pem(x25519.get())},
  };
  for (const PrivateCase& c : private_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(EcPrivateKey::FromPem(View(c.pem)), InvalidInput);
  }
}

}  // namespace
}  // namespace vimzo::crypto
