// Base-16 text of bytes, lower case as the host's hexdigest() writes it.
#ifndef VIMZO_LIB_CODEC_HEX_H_
#define VIMZO_LIB_CODEC_HEX_H_

#include <string>
#include <string_view>

#include "lib/bytes.h"

namespace vimzo::codec {

std::string HexLower(ByteView bytes);

// Reads an even number of hex digits (either case); throws InvalidInput on
// anything else.
Bytes FromHex(std::string_view text);

}  // namespace vimzo::codec

#endif  // VIMZO_LIB_CODEC_HEX_H_
