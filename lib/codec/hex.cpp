/*
 * Converts between bytes and base-16 text: HexLower writes two lower-case digits per byte, high
 * nibble first, and FromHex reverses that in either case.
 */
#include "lib/codec/hex.h"

#include "lib/error.h"

namespace vimzo::codec {
namespace {

// Gives a hex digit's value from 0 to 15, or -1 for any other character so that FromHex can reject
// it.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexLower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Bytes FromHex(std::string_view text) {
  if (text.size() % 2 != 0) throw InvalidInput("odd number of hex digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = Nibble(text[2 * i]);
    int low = Nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) throw InvalidInput("invalid hex digit");
    // For example "aF" gives high 10 and low 15, so the byte 0xAF.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace vimzo::codec
