#include "lib/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error.h"
#include "tests/lib/crypto/fips_mode.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

TEST(Sha384Test, ReproducesFips180KnownAnswers) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1"
       "4898b95b"},
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa"
       "91746039"},
      {std::string(1000000, 'a'),
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd8"
       "7f3d8985"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexOf(Sha384(AsBytes(c.message))), c.digest) << c.message.substr(0, 20);
  }
}

TEST(Pbkdf2HmacSha384Test, WycheproofVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/pbkdf2_hmacsha384_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    ASSERT_EQ(c.result(), "valid");  // the file has no other verdict
    SecretBytes key = Pbkdf2HmacSha384(Hex(c.test.at("password")), Hex(c.test.at("salt")),
                                       c.test.at("iterationCount").get<std::uint32_t>(),
                                       c.test.at("dkLen").get<std::size_t>());
    EXPECT_EQ(HexOf(key.view()), c.test.at("dk").get<std::string>());
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

// The key-file setting: 100000 iterations, 32 bytes. Known answer from
// `openssl kdf -keylen 32 -kdfopt digest:SHA384 -kdfopt pass:password
// -kdfopt salt:salt -kdfopt iter:100000 PBKDF2`, and Python's hashlib agrees.
TEST(Pbkdf2HmacSha384Test, ReproducesTheKeyFileSetting) {
  SecretBytes key = Pbkdf2HmacSha384(AsBytes("password"), AsBytes("salt"), 100000, 32);
  EXPECT_EQ(HexOf(key.view()), "231cdbda5ec1c12fa4ac5304e12dfd919e5baac095a9b3d49c0f44e1720ec723");
}

TEST(Pbkdf2HmacSha384Test, EmptySecretAndEmptySaltAreAllowed) {
  // hashlib.pbkdf2_hmac("sha384", b"", b"", 1, 16)
  SecretBytes key = Pbkdf2HmacSha384({}, {}, 1, 16);
  EXPECT_EQ(HexOf(key.view()), "4bb042a5c28cee6f66f991c717fd7702");
}

TEST(Pbkdf2HmacSha384Test, RefusesZeroIterationsAndZeroLength) {
  EXPECT_THROW(Pbkdf2HmacSha384(AsBytes("p"), AsBytes("s"), 0, 32), InvalidInput);
  EXPECT_THROW(Pbkdf2HmacSha384(AsBytes("p"), AsBytes("s"), 1, 0), InvalidInput);
}

// ANSI X9.63 with SHA-384 and no shared info: SHA-384(Z || counter) with a
// 32-bit big-endian counter from 1. Known answers from
// `openssl kdf -keylen N -kdfopt digest:SHA384 -kdfopt hexsecret:<Z> X963KDF`
// and, independently, from that formula in Python's hashlib.
TEST(X963KdfSha384Test, ReproducesKnownAnswers) {
  Bytes secret(48);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::size_t length;
    const char* key;
  } cases[] = {
      {32, "352c482da40aad3b37f333c7afa81a92b7b54551f3009efa4bdb8937492c5afc"},
      // Past one digest the counter moves to 2.
      {80,
       "352c482da40aad3b37f333c7afa81a92b7b54551f3009efa4bdb8937492c5afca1b141c99159b4f0f819977a4e"
       "10eb5161edd4b1734717de4106f9c184a17a9b5ee61a4399dd755f322f5d707a581cc1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexOf(X963KdfSha384(secret, c.length).view()), c.key) << c.length;
  }
}

TEST(X963KdfSha384Test, SameSecretSameKeyAndAnEmptySecretIsRefused) {
  Bytes a(48, 0x01);
  Bytes b(48, 0x02);
  EXPECT_EQ(HexOf(X963KdfSha384(a, 32).view()), HexOf(X963KdfSha384(a, 32).view()));
  EXPECT_NE(HexOf(X963KdfSha384(a, 32).view()), HexOf(X963KdfSha384(b, 32).view()));
  EXPECT_THROW(X963KdfSha384({}, 32), InvalidInput);
}

}  // namespace
}  // namespace vimzo::crypto
