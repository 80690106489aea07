// Parses arbitrary bytes as one key-file section. Whatever parses must build
// back to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "lib/error.h"
#include "lib/formats/key_file_formats.h"
#include "lib/record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimzo;
  const ByteView input(data, size);
  std::optional<record::Parsed> parsed;
  try {
    parsed.emplace(record::Parse(formats::kLBSection, input));
  } catch (const ParseError&) {
    return 0;
  }
  const ByteView consumed = input.first(parsed->consumed);
  const ByteView source = parsed->record.parsed_bytes();
  if (source.data() != consumed.data() || source.size() != consumed.size()) std::abort();
  if (record::BuildSize(parsed->record) != consumed.size()) std::abort();
  const Bytes built = record::Build(parsed->record);
  if (!std::equal(built.begin(), built.end(), consumed.begin(), consumed.end())) std::abort();
  return 0;
}
