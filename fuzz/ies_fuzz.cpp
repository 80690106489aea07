// Parses arbitrary bytes as a sealed message. Whatever parses must build back
// to exactly the bytes it was read from, also when every length field is left
// for the writer to derive: in this layout each length counts the field that
// follows it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/round_trip.h"
#include "lib/formats/ies_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimzo;
  const ByteView input(data, size);
  fuzz::CheckRoundTrip(formats::kIESStruct, input);
  std::optional<record::Parsed> parsed = fuzz::TryParse(formats::kIESStruct, input);
  if (!parsed) return 0;
  const ByteView consumed = input.first(parsed->consumed);
  // The fixed head and the five later length fields at least.
  if (consumed.size() < formats::kIesHeadSize + 5 * record::kUint64Size) std::abort();

  record::Record derived = parsed->record;
  for (const record::Field& field : formats::kIESStruct.fields) {
    if (field.kind == record::FieldKind::kBytes) derived.Unset(field.size_field);
  }
  const Bytes rebuilt = record::Build(derived);
  if (!std::equal(rebuilt.begin(), rebuilt.end(), consumed.begin(), consumed.end())) std::abort();
  return 0;
}
