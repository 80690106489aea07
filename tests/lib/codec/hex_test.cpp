#include "lib/codec/hex.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error.h"

namespace vimzo::codec {
namespace {

TEST(HexTest, WritesLowerCaseTwoDigitsPerByte) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = HexLower(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(0x9e * 2, 8), "9e9fa0a1");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(FromHex(text), all);
  EXPECT_EQ(HexLower({}), "");
}

TEST(HexTest, ReadsEitherCase) {
  EXPECT_EQ(FromHex("00aBcDeF"), (Bytes{0x00, 0xab, 0xcd, 0xef}));
  EXPECT_TRUE(FromHex("").empty());
}

TEST(HexTest, RefusesOddLengthsAndNonDigits) {
  for (const char* text :
       {"0", "abc", "0g", "g0", " 0", "00 ", "0x00", "+0", "-0", "0_", "\xd9\xa0\xd9\xa0"}) {
    EXPECT_THROW(FromHex(text), InvalidInput) << text;
  }
  EXPECT_THROW(FromHex(std::string("0\0", 2)), InvalidInput);
}

}  // namespace
}  // namespace vimzo::codec
