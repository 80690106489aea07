// Parses arbitrary bytes as a container key blob.
#include <cstddef>
#include <cstdint>

#include "fuzz/round_trip.h"
#include "lib/formats/container_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vimzo::fuzz::CheckRoundTrip(vimzo::formats::kContainerKeysStruct, vimzo::ByteView(data, size));
  return 0;
}
