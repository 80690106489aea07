// ISO 8601 date-time text as the host's datetime.fromisoformat reads it.
#ifndef VIMZO_LIB_CODEC_ISO8601_H_
#define VIMZO_LIB_CODEC_ISO8601_H_

#include <string>
#include <string_view>

namespace vimzo::codec {

// fromisoformat reads only the host's own output, while servers write a "Z"
// for UTC, other fraction widths and offsets without a colon. Rewrites those
// into the host's form ("Z" to "+00:00", the fraction to six digits, "+hh"
// and "+hhmm" to "+hh:mm") after trimming surrounding white space, and leaves
// anything else alone, so that the host's parser still decides what is valid.
std::string ToHostIsoForm(std::string_view text);

}  // namespace vimzo::codec

#endif  // VIMZO_LIB_CODEC_ISO8601_H_
