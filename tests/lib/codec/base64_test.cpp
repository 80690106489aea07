#include "lib/codec/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error.h"

namespace vimzo::codec {
namespace {

std::string Text(const Bytes& bytes) { return std::string(AsChars(bytes)); }

// RFC 4648, section 10.
TEST(Base64Test, EncodesTheRfcVectorsAndReadsThemBack) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded) << plain;
    EXPECT_EQ(Base64EncodedSize(plain.size()), encoded.size()) << plain;
    EXPECT_EQ(Text(Base64Decode(encoded)), plain) << encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryRemainder) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t size = 0; size <= all.size(); ++size) {
    const ByteView bytes(all.data(), size);
    const std::string encoded = Base64Encode(bytes);
    ASSERT_EQ(encoded.size() % 4, 0u);
    ASSERT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    ASSERT_EQ(Base64Decode(encoded), Bytes(bytes.begin(), bytes.end())) << size;
  }
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64Test, EncodeIntoNeedsABufferOfExactlyTheEncodedSize) {
  std::string out(3, '\0');
  EXPECT_THROW(Base64EncodeInto(AsBytes("ab"), out), InvalidInput);
  out.resize(5);
  EXPECT_THROW(Base64EncodeInto(AsBytes("ab"), out), InvalidInput);
  out.resize(4);
  Base64EncodeInto(AsBytes("ab"), out);
  EXPECT_EQ(out, "YWI=");
}

// What the host's default decoder (binascii.a2b_base64) reads from each text.
TEST(Base64Test, ReadsTextAsTheHostDecoderDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v\nYmFy\n", "foobar"},  // line breaks
      {" Zm9v YmFy ", "foobar"},   // blanks
      {"Zm9v!Ym-F_y", "foobar"},   // other punctuation, the URL-safe letters included
      {"Zm\x80\xff"
       "9v",
       "foo"},                             // bytes above 0x7f
      {"Zg==Zm9v", "f"},                   // padding ends the data
      {"Zm9=v", "fo"},                     // so does a single '=' after three
      {"Zg=\n=", "f"},                     // the two '=' of a pad may stand apart
      {"=Zm9v", "foo"},                    // '=' that cannot end a group is skipped
      {"Zm=9v", "foo"},                    // ... also after two, before more data
      {"Zg=a=", std::string("f\x06", 2)},  // ... whatever follows it
      {"Zh==", "f"},                       // unused low bits are not checked
      {"====", ""},
      {"", ""},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(Text(Base64Decode(text)), plain) << text;
  }
}

TEST(Base64Test, RefusesDataThatEndsInsideAGroup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "Incorrect padding"},
      {"Zg=", "Incorrect padding"},
      {"Zm9vYmFyZg", "Incorrect padding"},
      {"Zm9", "Incorrect padding"},
      {"Z",
       "Invalid base64-encoded string: number of data characters (1) cannot be 1 more "
       "than a multiple of 4"},
      {"Zm9vY===",
       "Invalid base64-encoded string: number of data characters (5) cannot be 1 "
       "more than a multiple of 4"},
      {"Zm9v\nYmFy Z",
       "Invalid base64-encoded string: number of data characters (9) cannot be "
       "1 more than a multiple of 4"},
  };
  for (const auto& [text, message] : cases) {
    try {
      Base64Decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const InvalidInput& error) {
      EXPECT_EQ(error.what(), message) << text;
    }
  }
}

}  // namespace
}  // namespace vimzo::codec
