// Parses arbitrary bytes as a whole container. Whatever parses must build back
// to the bytes it was read from when its section lengths are right; when they
// are wrong (reading ignores them), building must refuse the record, and
// building it with the lengths omitted must give the input with the true
// lengths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "lib/error.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"

namespace {

void PutUint64At(vimzo::Bytes& bytes, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimzo;
  const ByteView input(data, size);
  std::optional<record::Parsed> parsed;
  try {
    parsed.emplace(record::Parse(formats::kContainerStruct, input));
  } catch (const ParseError&) {
    return 0;
  }
  const record::Record& file = parsed->record;
  const Bytes consumed(input.begin(), input.begin() + parsed->consumed);
  const std::uint64_t first = file.GetRecord("header").parsed_bytes().size();
  const std::uint64_t second = file.GetRecord("content").parsed_bytes().size();
  const record::Record& holder = file.GetRecord("preamble");
  const bool right =
      holder.GetUint64("header_length") == first && holder.GetUint64("content_length") == second;
  if (right) {
    const Bytes built = record::Build(file);
    if (built != consumed) std::abort();
  } else {
    bool refused = false;
    try {
      record::Build(file);
    } catch (const InvalidInput&) {
      refused = true;
    }
    if (!refused) std::abort();
  }

  Bytes expected = consumed;
  PutUint64At(expected, 40, first);
  PutUint64At(expected, 48, second);

  record::Record preamble = holder;
  preamble.Unset("header_length").Unset("content_length");
  record::Record derived = file;
  derived.SetRecord("preamble", preamble);
  if (record::Build(derived) != expected) std::abort();
  return 0;
}
