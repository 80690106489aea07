/*
 * Validates and encodes UTF-8. FindInvalidUtf8 skips runs of ASCII a word at a time, then checks
 * each multi-byte sequence by its lead byte. Where an overlong form, a surrogate or a value past
 * U+10FFFF would start, it narrows the range allowed for the second byte. AppendUtf8 writes one
 * code point in one to four bytes.
 */
#include "lib/codec/utf8.h"

#include <cstdint>
#include <cstring>

namespace vimzo::codec {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t FindInvalidUtf8(std::string_view bytes, bool allow_surrogates) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Most of what passes here is ASCII: skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      // memcpy reads the eight bytes whatever their alignment; the mask tests the top bit of each
      // byte, so any non-ASCII byte ends the skip.
      std::memcpy(&word, data + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // C0 and C1 fall to the final else: they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      // A second byte below A0 would be overlong, e.g. E0 9F BF encodes U+07FF and is refused at
      // the E0.
      second_min = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      if (!allow_surrogates) second_max = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      second_min = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      second_max = 0x8F;
    } else {
      return i;
    }
    // Every failure is reported at the lead byte's offset, whether the sequence is truncated or
    // has a bad byte.
    if (i + 1 >= size || data[i + 1] < second_min || data[i + 1] > second_max) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= size || !IsContinuation(data[i + k])) return i;
    }
    i += length;
  }
  return kValidUtf8;
}

void AppendUtf8(std::string& out, char32_t code_point) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For U+20AC: 0x20AC >> 12 = 2, (0x20AC >> 6) & 0x3F = 2 and 0x20AC & 0x3F = 0x2C, giving E2
    // 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vimzo::codec
