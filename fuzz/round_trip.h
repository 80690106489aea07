// The properties every layout's fuzz target checks on arbitrary bytes: parsing
// never reads past the input, and whatever parses builds back to the bytes it
// was read from.
#ifndef VIMZO_FUZZ_ROUND_TRIP_H_
#define VIMZO_FUZZ_ROUND_TRIP_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/bytes.h"
#include "lib/error.h"
#include "lib/record/record.h"

namespace vimzo::fuzz {

inline std::optional<record::Parsed> TryParse(const record::Layout& layout, ByteView input) {
  try {
    return record::Parse(layout, input);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

// For a layout whose every length is checked on reading: the record views the
// consumed bytes in place and builds back to them.
inline void CheckRoundTrip(const record::Layout& layout, ByteView input) {
  std::optional<record::Parsed> parsed = TryParse(layout, input);
  if (!parsed) return;
  const ByteView consumed = input.first(parsed->consumed);
  const ByteView source = parsed->record.parsed_bytes();
  if (source.data() != consumed.data() || source.size() != consumed.size()) std::abort();
  if (record::BuildSize(parsed->record) != consumed.size()) std::abort();
  const Bytes built = record::Build(parsed->record);
  if (!std::equal(built.begin(), built.end(), consumed.begin(), consumed.end())) std::abort();
}

// Two nested sections whose byte counts a record announces in two integer
// fields that reading ignores.
struct AnnouncedSections {
  std::string_view holder;  // the nested record with the two counts; empty for the top record
  std::string_view first;
  std::string_view second;
  std::string_view first_count;
  std::string_view second_count;
  std::size_t first_count_offset;  // byte offsets of the counts in the whole input
  std::size_t second_count_offset;
};

// With the right counts the record builds back to its bytes; with wrong ones
// building refuses it; with the counts omitted it builds to its bytes with the
// true counts.
inline void CheckRoundTrip(const record::Layout& layout, const AnnouncedSections& sections,
                           ByteView input) {
  std::optional<record::Parsed> parsed = TryParse(layout, input);
  if (!parsed) return;
  const record::Record& file = parsed->record;
  const Bytes consumed(input.begin(), input.begin() + parsed->consumed);
  const std::uint64_t first = file.GetRecord(sections.first).parsed_bytes().size();
  const std::uint64_t second = file.GetRecord(sections.second).parsed_bytes().size();
  const record::Record& holder = sections.holder.empty() ? file : file.GetRecord(sections.holder);
  const bool right = holder.GetUint64(sections.first_count) == first &&
                     holder.GetUint64(sections.second_count) == second;
  if (right) {
    if (record::Build(file) != consumed) std::abort();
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
  auto put = [&expected](std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) expected[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(sections.first_count_offset, first);
  put(sections.second_count_offset, second);

  record::Record derived = file;
  if (sections.holder.empty()) {
    derived.Unset(sections.first_count).Unset(sections.second_count);
  } else {
    record::Record counts = holder;
    counts.Unset(sections.first_count).Unset(sections.second_count);
    derived.SetRecord(sections.holder, counts);
  }
  if (record::Build(derived) != expected) std::abort();
}

}  // namespace vimzo::fuzz

#endif  // VIMZO_FUZZ_ROUND_TRIP_H_
