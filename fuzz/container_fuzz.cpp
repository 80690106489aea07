// Parses arbitrary bytes as a whole container, whose preamble announces the
// byte counts of its two sections.
#include <cstddef>
#include <cstdint>

#include "fuzz/round_trip.h"
#include "lib/formats/container_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vimzo::fuzz::AnnouncedSections kSections{
      "preamble", "header", "content", "header_length", "content_length", 40, 48};
  vimzo::fuzz::CheckRoundTrip(vimzo::formats::kContainerStruct, kSections,
                              vimzo::ByteView(data, size));
  return 0;
}
