#include "lib/container/section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/hmac_sha384.h"
#include "lib/error.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"

namespace vimzo::container {
namespace {

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

const Bytes kCipherKey = Pattern(32, 1);
const Bytes kMacKey = Pattern(128, 2);
const Bytes kIv = Pattern(16, 3);

Bytes Seal(ByteView plaintext) {
  Bytes out(SealedSectionSize(kIv.size(), plaintext.size()));
  SealSection(kCipherKey, kMacKey, kIv, plaintext, out);
  return out;
}

// Sizes around the chunk boundary of the one-pass loop, and none at all.
TEST(SectionTest, MatchesSeparateCipherAndMacAndReadsBack) {
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = Pattern(size, 9);
    const Bytes sealed = Seal(plaintext);
    ASSERT_EQ(sealed.size(), 88 + size);

    record::Parsed parsed = record::Parse(formats::kContainerSectionStruct, sealed);
    EXPECT_EQ(parsed.consumed, sealed.size());
    const record::Record& section = parsed.record;
    EXPECT_EQ(section.GetUint64("iv_length"), 16u);
    EXPECT_EQ(section.GetUint64("encrypted_length"), size);
    EXPECT_EQ(section.GetUint64("digest_length"), 48u);
    const ByteView iv = section.GetBytes("iv");
    const ByteView encrypted = section.GetBytes("encrypted");
    const ByteView digest = section.GetBytes("digest");
    EXPECT_EQ(Bytes(iv.begin(), iv.end()), kIv);

    const Bytes expected = crypto::AesCtrTransform(kCipherKey, kIv, plaintext);
    EXPECT_EQ(Bytes(encrypted.begin(), encrypted.end()), expected);
    const crypto::Sha384Digest tag = crypto::HmacSha384Tag(kMacKey, expected);
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), Bytes(tag.begin(), tag.end()));

    EXPECT_TRUE(VerifySection(kMacKey, encrypted, digest));
    const SectionKeys keys(kCipherKey, kMacKey);
    Bytes opened(encrypted.size());
    ASSERT_TRUE(OpenSection(keys, iv, encrypted, digest, opened));
    EXPECT_EQ(opened, plaintext);

    // Keys set up once seal the same bytes as keys given each time.
    Bytes resealed(sealed.size());
    SealSection(keys, kIv, plaintext, resealed);
    EXPECT_EQ(resealed, sealed);
  }
}

// A tag that does not match leaves no plaintext behind; a cipher key or IV
// that AES refuses is reported only once the tag has matched.
TEST(SectionTest, OpenChecksTheTagFirstAndWipesOnMismatch) {
  const Bytes plaintext = Pattern(70000, 4);
  const Bytes sealed = Seal(plaintext);
  const record::Record section = record::Parse(formats::kContainerSectionStruct, sealed).record;
  const ByteView encrypted = section.GetBytes("encrypted");
  const ByteView digest = section.GetBytes("digest");
  Bytes bad_tag(digest.begin(), digest.end());
  bad_tag[0] ^= 1;
  Bytes flipped(encrypted.begin(), encrypted.end());
  flipped[69999] ^= 1;

  const crypto::HmacSha384Key mac(kMacKey);
  struct Case {
    const char* name;
    ByteView cipher_key;
    ByteView iv;
    ByteView encrypted;
    ByteView digest;
    bool throws;
  };
  const Bytes short_iv = Pattern(15, 1);
  const Bytes odd_key = Pattern(31, 1);
  const Case cases[] = {
      {"changed ciphertext", kCipherKey, kIv, flipped, digest, false},
      {"changed tag", kCipherKey, kIv, encrypted, bad_tag, false},
      {"short tag", kCipherKey, kIv, encrypted, digest.first(47), false},
      {"bad iv, bad tag", kCipherKey, short_iv, encrypted, bad_tag, false},
      {"bad key, bad tag", odd_key, kIv, encrypted, bad_tag, false},
      {"bad iv, good tag", kCipherKey, short_iv, encrypted, digest, true},
      {"bad key, good tag", odd_key, kIv, encrypted, digest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.encrypted.size(), 0xAA);
    if (c.throws) {
      EXPECT_THROW((void)OpenSection(c.cipher_key, mac, c.iv, c.encrypted, c.digest, out),
                   InvalidInput);
    } else {
      EXPECT_FALSE(OpenSection(c.cipher_key, mac, c.iv, c.encrypted, c.digest, out));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) {
        return b == 0 || b == 0xAA;
      })) << "plaintext left behind";
    }
  }
}

TEST(SectionTest, VerifyRefusesAnyChange) {
  const Bytes sealed = Seal(Pattern(100, 4));
  const record::Record section = record::Parse(formats::kContainerSectionStruct, sealed).record;
  const ByteView encrypted = section.GetBytes("encrypted");
  const ByteView digest = section.GetBytes("digest");

  Bytes flipped(encrypted.begin(), encrypted.end());
  flipped[50] ^= 1;
  EXPECT_FALSE(VerifySection(kMacKey, flipped, digest));
  Bytes bad_tag(digest.begin(), digest.end());
  bad_tag[47] ^= 0x80;
  EXPECT_FALSE(VerifySection(kMacKey, encrypted, bad_tag));
  EXPECT_FALSE(VerifySection(kMacKey, encrypted, digest.first(47)));
  EXPECT_FALSE(VerifySection(kMacKey, encrypted, {}));
  EXPECT_FALSE(VerifySection(Pattern(128, 5), encrypted, digest));
}

TEST(SectionTest, RefusesUnusableKeysAndBuffersBeforeWriting) {
  const Bytes plaintext = Pattern(10, 6);
  Bytes out(SealedSectionSize(16, plaintext.size()), 0xAA);
  EXPECT_THROW(SealSection(Pattern(31, 1), kMacKey, kIv, plaintext, out), InvalidInput);
  EXPECT_THROW(SealSection(kCipherKey, kMacKey, Pattern(15, 1), plaintext, out), InvalidInput);
  EXPECT_EQ(out, Bytes(out.size(), 0xAA));
  Bytes short_out(out.size() - 1);
  EXPECT_THROW(SealSection(kCipherKey, kMacKey, kIv, plaintext, short_out), InvalidInput);
  // The sealer refuses its cipher key and IV when it is made, before any MAC
  // key is at hand.
  EXPECT_THROW(SectionSealer(Pattern(31, 1), kIv), InvalidInput);
  EXPECT_THROW(SectionSealer(kCipherKey, Pattern(17, 1)), InvalidInput);
  SectionSealer sealer(kCipherKey, kIv);
  EXPECT_EQ(sealer.SealedSize(plaintext.size()), out.size());
  EXPECT_THROW(sealer.Seal(kMacKey, plaintext, short_out), InvalidInput);
}

// AES-128 and AES-192 keys are the cipher's own business: the section
// carries whatever key the caller's keys hold.
TEST(SectionTest, ShorterAesKeysSealToo) {
  const Bytes plaintext = Pattern(40, 8);
  for (std::size_t key_size : {16u, 24u}) {
    const Bytes key = Pattern(key_size, 7);
    Bytes out(SealedSectionSize(kIv.size(), plaintext.size()));
    SealSection(key, kMacKey, kIv, plaintext, out);
    const ByteView encrypted(out.data() + 32, plaintext.size());
    EXPECT_EQ(Bytes(encrypted.begin(), encrypted.end()),
              crypto::AesCtrTransform(key, kIv, plaintext));
  }
}

}  // namespace
}  // namespace vimzo::container
