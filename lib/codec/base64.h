// Base64 in the standard alphabet (RFC 4648, section 4): A-Z, a-z, 0-9, '+'
// and '/', padded with '=' to a multiple of four characters, no line breaks.
#ifndef VIMZO_LIB_CODEC_BASE64_H_
#define VIMZO_LIB_CODEC_BASE64_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/bytes.h"

namespace vimzo::codec {

// The length of the encoding of `size` bytes; InvalidInput when it would not
// fit in a size_t.
std::size_t Base64EncodedSize(std::size_t size);

// Writes the encoding of `bytes` into `out`, which must hold exactly
// Base64EncodedSize(bytes.size()) characters (InvalidInput otherwise).
void Base64EncodeInto(ByteView bytes, std::span<char> out);

std::string Base64Encode(ByteView bytes);

// Reads base64 by the rules of the host's default decoder
// (binascii.a2b_base64), so that text reads alike on both sides:
//  - every byte outside the alphabet and '=' is skipped, wherever it stands
//    (line breaks, blanks, other punctuation, bytes above 0x7f);
//  - '=' ends the data once it completes a group of four ("QQ==", "QUI=");
//    what follows is ignored. A '=' that cannot end a group there (after
//    fewer than two characters of the group, or a single '=' after two) is
//    skipped like any other stray byte;
//  - data that ends inside a group without its padding is refused.
// Bits below the last whole byte of a padded group are not checked.
// Throws InvalidInput with the host's messages: "Incorrect padding", or
// "Invalid base64-encoded string: number of data characters (N) cannot be 1
// more than a multiple of 4".
Bytes Base64Decode(ByteView text);
inline Bytes Base64Decode(std::string_view text) { return Base64Decode(AsBytes(text)); }

}  // namespace vimzo::codec

#endif  // VIMZO_LIB_CODEC_BASE64_H_
