// Parses arbitrary bytes as a whole key file, which announces the byte counts
// of its two sections.
#include <cstddef>
#include <cstdint>

#include "fuzz/round_trip.h"
#include "lib/formats/key_file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vimzo::fuzz::AnnouncedSections kSections{
      "", "key_ring", "rescue", "key_ring_length", "rescue_length", 8, 16};
  vimzo::fuzz::CheckRoundTrip(vimzo::formats::kLB, kSections, vimzo::ByteView(data, size));
  return 0;
}
