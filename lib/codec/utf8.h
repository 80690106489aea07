// UTF-8 checks shared by the codecs: one validator, so that every reader and
// writer of the library draws the line between text and bytes in one place.
#ifndef VIMZO_LIB_CODEC_UTF8_H_
#define VIMZO_LIB_CODEC_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vimzo::codec {

inline constexpr std::size_t kValidUtf8 = std::string_view::npos;

// Offset of the lead byte of the first sequence that is not well-formed UTF-8
// (RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF), or
// kValidUtf8. This is the offset the host's strict UTF-8 decoder reports as
// the start of its error. With `allow_surrogates` the three-byte forms of
// U+D800..U+DFFF pass too: the generalized UTF-8 of the host's
// "surrogatepass" error handler.
std::size_t FindInvalidUtf8(std::string_view bytes, bool allow_surrogates = false);

inline bool IsValidUtf8(std::string_view bytes) { return FindInvalidUtf8(bytes) == kValidUtf8; }

// Appends the UTF-8 form of one code point; surrogates get their three-byte
// form (generalized UTF-8). The code point must be at most U+10FFFF.
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace vimzo::codec

#endif  // VIMZO_LIB_CODEC_UTF8_H_
