/*
 * Encodes three bytes at a time into four alphabet characters, padding a short final group with
 * '='. Decodes by shifting six bits per alphabet character into a small accumulator that emits a
 * byte whenever eight are pending. Decoding skips stray bytes, stops at a '=' that completes a
 * group, and refuses leftover bits.
 */
#include "lib/codec/base64.h"

#include <array>
#include <cstdint>
#include <limits>

#include "lib/error.h"

namespace vimzo::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Every entry not overwritten below, '=' included, stays -1, so one lookup tells alphabet
  // characters from stray bytes.
  for (auto& value : table) value = kNotInAlphabet;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = MakeDecodeTable();

bool IsDataOrPad(std::uint8_t c) { return c == kPad || kDecodeTable[c] != kNotInAlphabet; }

// Whether the next byte after `at` that is data or '=' is a '='.
bool NextSignificantIsPad(ByteView text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (IsDataOrPad(text[i])) return text[i] == kPad;
  }
  return false;
}

}  // namespace

std::size_t Base64EncodedSize(std::size_t size) {
  const std::size_t groups = size / 3 + (size % 3 != 0 ? 1 : 0);
  // Multiplying by four past this bound would wrap around.
  if (groups > std::numeric_limits<std::size_t>::max() / 4) {
    throw InvalidInput("input too long to encode as base64");
  }
  return groups * 4;
}

void Base64EncodeInto(ByteView bytes, std::span<char> out) {
  if (out.size() != Base64EncodedSize(bytes.size())) {
    throw InvalidInput("base64 output buffer has the wrong size");
  }
  std::size_t in = 0;
  std::size_t at = 0;
  for (; in + 3 <= bytes.size(); in += 3, at += 4) {
    const std::uint32_t group = std::uint32_t{bytes[in]} << 16 | std::uint32_t{bytes[in + 1]} << 8 |
                                std::uint32_t{bytes[in + 2]};
    out[at] = kAlphabet[group >> 18];
    out[at + 1] = kAlphabet[(group >> 12) & 0x3f];
    out[at + 2] = kAlphabet[(group >> 6) & 0x3f];
    out[at + 3] = kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - in;
  if (rest == 0) return;
  // One leftover byte 0x41 gives group 0x410000, which encodes as 'Q', 'Q' and two pads: "QQ==".
  std::uint32_t group = std::uint32_t{bytes[in]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[in + 1]} << 8;
  out[at] = kAlphabet[group >> 18];
  out[at + 1] = kAlphabet[(group >> 12) & 0x3f];
  out[at + 2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : kPad;
  out[at + 3] = kPad;
}

std::string Base64Encode(ByteView bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  Base64EncodeInto(bytes, out);
  return out;
}

Bytes Base64Decode(ByteView text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t pending = 0;  // bits not yet written, in the low `bits` bits
  int bits = 0;               // 0, 2, 4 or 6
  std::size_t in_group = 0;   // data characters of the current group of four
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t c = text[i];
    if (c == kPad) {
      // After three data characters a '=' always ends the group ("QUI="); after two it ends only
      // when another '=' follows past any stray bytes ("QQ==").
      if (in_group < 2 || (in_group == 2 && !NextSignificantIsPad(text, i))) continue;
      // The group is complete: its whole bytes are out, the rest is padding.
      bits = 0;
      break;
    }
    const std::int8_t value = kDecodeTable[c];
    if (value == kNotInAlphabet) continue;
    in_group = (in_group + 1) % 4;
    pending = (pending << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // The count cycles 6, 4, 2, 0: after a second character 12 bits are held, one byte goes out
    // and 4 stay.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(pending >> bits));
      pending &= (1u << bits) - 1;
    }
  }
  // Six bits left means 4k+1 data characters; with five, three bytes are out and the count shown
  // is 3 / 3 * 4 + 1 = 5.
  if (bits == 6) {
    throw InvalidInput("Invalid base64-encoded string: number of data characters (" +
                       std::to_string(out.size() / 3 * 4 + 1) +
                       ") cannot be 1 more than a multiple of 4");
  }
  // Two or four bits left means a group of three or two characters ended without its padding.
  if (bits != 0) throw InvalidInput("Incorrect padding");
  return out;
}

}  // namespace vimzo::codec
