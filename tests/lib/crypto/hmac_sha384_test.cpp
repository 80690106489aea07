#include "lib/crypto/hmac_sha384.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error.h"
#include "tests/lib/crypto/fips_mode.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

TEST(HmacSha384Test, ReproducesRfc4231TestCases) {
  nlohmann::json file = testing::ReadVectors("nist_rfc/nist_rfc.json");
  for (const auto& c : file.at("hmac_sha384").at("test_cases")) {
    SCOPED_TRACE("RFC 4231 test case " + std::to_string(c.at("test_case").get<int>()));
    Bytes key = Hex(c.at("key"));
    Bytes data = Hex(c.at("data"));
    std::string mac = c.at("mac").get<std::string>();
    Sha384Digest tag = HmacSha384Tag(key, data);
    // Case 5 publishes only the leftmost 128 bits.
    EXPECT_EQ(HexOf(tag).substr(0, mac.size()), mac);
    // A key set up once gives the same tag, as often as it is used, and is
    // left as it was by each computation (the keys over 128 bytes included).
    const HmacSha384Key once(key);
    for (int use = 0; use < 2; ++use) {
      HmacSha384 from_key(once);
      from_key.Update(data);
      EXPECT_EQ(from_key.Finalize(), tag);
    }
    if (!c.at("truncated").get<bool>()) {
      HmacSha384 verifier(key);
      verifier.Update(data);
      EXPECT_TRUE(verifier.Verify(Hex(c.at("mac"))));
    }
  }
}

// Valid cases give the stated tag (cut to tagSize); invalid ones (modified
// tags) never verify, whether the full tag or its truncation is compared.
TEST(HmacSha384Test, WycheproofVerdictsAgree) {
  nlohmann::json file = testing::ReadVectors("wycheproof/hmac_sha384_test.json");
  int seen = testing::ForEachWycheproofCase(file, [](const testing::WycheproofCase& c) {
    SCOPED_TRACE(c.Describe());
    Bytes key = Hex(c.test.at("key"));
    Bytes msg = Hex(c.test.at("msg"));
    Bytes tag = Hex(c.test.at("tag"));
    std::size_t tag_size = c.group.at("tagSize").get<std::size_t>() / 8;
    ASSERT_EQ(tag.size(), tag_size);

    Sha384Digest computed = HmacSha384Tag(key, msg);
    bool matches = ConstantTimeEquals(ByteView(computed).first(tag_size), tag);
    bool full_verifies = false;
    if (tag_size == kHmacSha384TagSize) {
      HmacSha384 mac(key);
      mac.Update(msg);
      full_verifies = mac.Verify(tag);
      EXPECT_EQ(full_verifies, matches);
    }
    if (c.result() == "valid") {
      EXPECT_TRUE(matches);
    } else {
      EXPECT_EQ(c.result(), "invalid");
      EXPECT_FALSE(matches);
      EXPECT_FALSE(full_verifies);
    }
  });
  EXPECT_EQ(seen, file.at("numberOfTests").get<int>());
}

class HmacSha384VerifyTest : public ::testing::Test {
 protected:
  bool Verify(ByteView key, ByteView data, ByteView tag) {
    HmacSha384 mac(key);
    mac.Update(data);
    return mac.Verify(tag);
  }

  // A key of the system's MAC key length: the SHA-384 block size.
  Bytes key_ = Bytes(kSha384BlockSize, 0x5c);
  Bytes data_ = ToBytes("container section ciphertext");
  Sha384Digest tag_ = HmacSha384Tag(key_, data_);
};

TEST_F(HmacSha384VerifyTest, AcceptsItsOwnTag) { EXPECT_TRUE(Verify(key_, data_, tag_)); }

TEST_F(HmacSha384VerifyTest, RefusesEveryChangedByte) {
  for (std::size_t i = 0; i < tag_.size(); ++i) {
    Sha384Digest changed = tag_;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Verify(key_, data_, changed)) << "byte " << i;
  }
}

TEST_F(HmacSha384VerifyTest, RefusesShortLongAndEmptyTags) {
  for (std::size_t length = 0; length < tag_.size(); ++length) {
    EXPECT_FALSE(Verify(key_, data_, ByteView(tag_).first(length))) << "length " << length;
  }
  Bytes longer(tag_.begin(), tag_.end());
  longer.push_back(0);
  EXPECT_FALSE(Verify(key_, data_, longer));
}

TEST_F(HmacSha384VerifyTest, RefusesAnotherKeyOrOtherData) {
  Bytes key = key_;
  key[0] ^= 0x80;
  EXPECT_FALSE(Verify(key, data_, tag_));
  Bytes data = data_;
  data.back() ^= 0x01;
  EXPECT_FALSE(Verify(key_, data, tag_));
}

TEST(HmacSha384Test, UpdatesInPiecesEqualOneUpdate) {
  Bytes key(kSha384BlockSize, 0x36);
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  HmacSha384 mac(key);
  mac.Update(ByteView(data).first(1));
  mac.Update({});
  mac.Update(ByteView(data).subspan(1, 127));
  mac.Update(ByteView(data).subspan(128));
  EXPECT_EQ(mac.Finalize(), HmacSha384Tag(key, data));
}

// RFC 2104: a key up to the block size is zero-padded, a longer one hashed, so
// a 128-byte key and the same key with zero bytes appended differ only when
// the longer one passes the block size.
TEST(HmacSha384Test, KeysAreZeroPaddedUpToTheBlockSize) {
  Bytes data = ToBytes("data");
  Bytes key(100, 0x0b);
  Bytes padded = key;
  padded.resize(kSha384BlockSize, 0);
  EXPECT_EQ(HmacSha384Tag(key, data), HmacSha384Tag(padded, data));
  Bytes longer = padded;
  longer.push_back(0);
  EXPECT_NE(HmacSha384Tag(padded, data), HmacSha384Tag(longer, data));
}

TEST(HmacSha384Test, EmptyKeyAndEmptyMessageAreAllowed) {
  // Python's hmac; `openssl mac -digest SHA384 -macopt hexkey:00 HMAC` agrees,
  // since one zero byte pads exactly like no key at all.
  EXPECT_EQ(HexOf(HmacSha384Tag({}, {})),
            "6c1f2ee938fad2e24bd91298474382ca218c75db3d83e114b3d4367776d14d3551289e75e8209cd4b79"
            "2302840234adc");
}

TEST(HmacSha384Test, AContextFinalizesOnce) {
  HmacSha384 mac(Bytes(16));
  (void)mac.Finalize();
  EXPECT_THROW(mac.Finalize(), InvalidInput);
  EXPECT_THROW((void)mac.Verify(Bytes(kHmacSha384TagSize)), InvalidInput);
  EXPECT_THROW(mac.Update(Bytes(1)), InvalidInput);
}

TEST(ConstantTimeEqualsTest, ComparesLengthAndContent) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"", "", true},        {"00", "00", true},     {"00", "01", false},
               {"0001", "00", false}, {"abcd", "abcd", true}, {"abcd", "abce", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(Hex(c.a), Hex(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vimzo::crypto
