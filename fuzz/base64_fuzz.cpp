// Decodes arbitrary bytes as base64 text. Decoding either refuses the text
// with InvalidInput or gives bytes whose encoding decodes back to them; and
// every input, taken as bytes, survives an encode-decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/codec/base64.h"
#include "lib/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimzo;
  const ByteView input(data, size);

  const std::string encoded = codec::Base64Encode(input);
  if (encoded.size() % 4 != 0 || encoded.size() != codec::Base64EncodedSize(size)) std::abort();
  const Bytes round_trip = codec::Base64Decode(encoded);
  if (round_trip != Bytes(input.begin(), input.end())) std::abort();

  Bytes decoded;
  try {
    decoded = codec::Base64Decode(input);
  } catch (const InvalidInput&) {
    return 0;
  }
  // Four characters give at most three bytes.
  if (decoded.size() > size / 4 * 3) std::abort();
  if (codec::Base64Decode(codec::Base64Encode(decoded)) != decoded) std::abort();
  return 0;
}
