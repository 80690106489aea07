// Parses arbitrary bytes as one key-file section.
#include <cstddef>
#include <cstdint>

#include "fuzz/round_trip.h"
#include "lib/formats/key_file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vimzo::fuzz::CheckRoundTrip(vimzo::formats::kLBSection, vimzo::ByteView(data, size));
  return 0;
}
