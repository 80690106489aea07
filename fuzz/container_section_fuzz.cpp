// Parses arbitrary bytes as one encrypted container section.
#include <cstddef>
#include <cstdint>

#include "fuzz/round_trip.h"
#include "lib/formats/container_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vimzo::fuzz::CheckRoundTrip(vimzo::formats::kContainerSectionStruct, vimzo::ByteView(data, size));
  return 0;
}
