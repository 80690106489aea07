// Binary records: a layout is a table of fields that follow one another with
// no padding, alignment or magic. Field kinds:
//   - an unsigned 64-bit little-endian integer;
//   - a byte field whose length is the value of an earlier integer field of
//     the same record (its length field);
//   - a fixed-width byte field;
//   - a nested record of another layout, read in place. A nested record
//     delimits itself; an integer field elsewhere may announce its byte count,
//     which is written but never used when reading.
//
// Parse reads a record as views into the caller's bytes (no copy: keep the
// input alive while the record is in use). It checks no field value, ignores
// trailing bytes and throws ParseError when the input ends before a field is
// complete. Build writes a record; length fields may be given (and must then
// match the data) or omitted (and are then derived from the data).
//
// Declaring a layout is one field table, checked at compile time (see
// lib/formats/ for the system's layouts):
//
//   // pair_formats.h
//   extern const record::Layout kPair;
//   // pair_formats.cpp
//   constexpr record::Field kPairFields[] = {
//       record::Uint64Field("key_length"), record::BytesField("key", "key_length"),
//       record::FixedField("oid", 16)};
//   constexpr record::Layout kPair{"Pair", kPairFields};
//   static_assert(record::IsWellFormed(kPair));
#ifndef VIMZO_LIB_RECORD_RECORD_H_
#define VIMZO_LIB_RECORD_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/bytes.h"

namespace vimzo::record {

inline constexpr std::size_t kUint64Size = 8;

enum class FieldKind : std::uint8_t { kUint64, kBytes, kFixed, kRecord };

struct Layout;

struct Field {
  std::string_view name;
  FieldKind kind;
  // kBytes: the earlier integer field of the same record that holds its length.
  // kRecord: optionally, the integer field that announces its byte count, as a
  // path from this record ("size" or "head.size" for a field of an earlier
  // nested record); empty when none does.
  std::string_view size_field = {};
  std::size_t width = 0;           // kFixed: the byte count.
  const Layout* layout = nullptr;  // kRecord: the nested layout.
};

struct Layout {
  std::string_view name;
  std::span<const Field> fields;
};

constexpr Field Uint64Field(std::string_view name) { return {name, FieldKind::kUint64}; }
constexpr Field BytesField(std::string_view name, std::string_view length_field) {
  return {name, FieldKind::kBytes, length_field};
}
constexpr Field FixedField(std::string_view name, std::size_t width) {
  return {name, FieldKind::kFixed, {}, width};
}
constexpr Field RecordField(std::string_view name, const Layout& layout,
                            std::string_view size_field = {}) {
  return {name, FieldKind::kRecord, size_field, 0, &layout};
}

// Index of the field `name` in `layout`.
constexpr std::optional<std::size_t> FieldIndex(const Layout& layout, std::string_view name) {
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].name == name) return i;
  }
  return std::nullopt;
}

namespace internal {

// Where a size path ends: the nested record field it passes through (or none
// for a field of the record itself) and the integer field it names.
struct SizeTarget {
  std::optional<std::size_t> via;
  std::size_t field = 0;
};

constexpr std::optional<SizeTarget> ResolveSizePath(const Layout& layout, std::string_view path) {
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    auto index = FieldIndex(layout, path);
    if (!index || layout.fields[*index].kind != FieldKind::kUint64) return std::nullopt;
    return SizeTarget{std::nullopt, *index};
  }
  auto via = FieldIndex(layout, path.substr(0, dot));
  if (!via || layout.fields[*via].kind != FieldKind::kRecord) return std::nullopt;
  const Layout& nested = *layout.fields[*via].layout;
  auto index = FieldIndex(nested, path.substr(dot + 1));
  if (!index || nested.fields[*index].kind != FieldKind::kUint64) return std::nullopt;
  return SizeTarget{via, *index};
}

}  // namespace internal

// The rules every layout obeys: non-empty unique names; each length field an
// integer field read before the field it counts; no integer field counting
// two fields; nested layouts well formed in turn.
constexpr bool IsWellFormed(const Layout& layout) {
  if (layout.name.empty() || layout.fields.empty()) return false;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Field& field = layout.fields[i];
    if (field.name.empty() || field.name.find('.') != std::string_view::npos) return false;
    if (FieldIndex(layout, field.name) != i) return false;
    switch (field.kind) {
      case FieldKind::kUint64:
        break;
      case FieldKind::kFixed:
        if (field.layout != nullptr || !field.size_field.empty()) return false;
        break;
      case FieldKind::kBytes: {
        auto length = FieldIndex(layout, field.size_field);
        if (!length || *length >= i || layout.fields[*length].kind != FieldKind::kUint64) {
          return false;
        }
        break;
      }
      case FieldKind::kRecord: {
        if (field.layout == nullptr || !IsWellFormed(*field.layout)) return false;
        if (field.size_field.empty()) break;
        auto target = internal::ResolveSizePath(layout, field.size_field);
        if (!target) return false;
        if (target->via ? *target->via >= i : target->field >= i) return false;
        break;
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (!field.size_field.empty() && layout.fields[j].size_field == field.size_field) {
        return false;
      }
    }
  }
  return true;
}

// One record of a layout: a value, or no value yet, per field. Byte values are
// views: the record does not own them.
class Record {
 public:
  explicit Record(const Layout& layout);
  Record(const Record&);
  Record(Record&&) noexcept;
  Record& operator=(const Record&);
  Record& operator=(Record&&) noexcept;
  ~Record();

  const Layout& layout() const { return *layout_; }

  // Setters throw InvalidInput for a name that is not a field of the layout,
  // a field of another kind, or a nested record of another layout.
  Record& SetUint64(std::string_view name, std::uint64_t value);
  Record& SetBytes(std::string_view name, ByteView value);
  Record& SetRecord(std::string_view name, Record value);
  Record& Unset(std::string_view name);
  // A record only views its bytes: a temporary buffer would dangle.
  Record& SetBytes(std::string_view name, Bytes&& value) = delete;

  bool Has(std::string_view name) const;
  // Getters throw InvalidInput for an unknown name, another kind, or no value.
  std::uint64_t GetUint64(std::string_view name) const;
  ByteView GetBytes(std::string_view name) const;
  const Record& GetRecord(std::string_view name) const;

  // The same by field index, for code that walks the layout. An index outside
  // the layout is a programming error.
  bool Has(std::size_t index) const;
  std::uint64_t GetUint64(std::size_t index) const;
  ByteView GetBytes(std::size_t index) const;
  const Record& GetRecord(std::size_t index) const;
  void SetUint64(std::size_t index, std::uint64_t value);
  void SetBytes(std::size_t index, ByteView value);
  void SetBytes(std::size_t index, Bytes&& value) = delete;
  void SetRecord(std::size_t index, Record value);
  void Unset(std::size_t index);

  // For a parsed record: the input bytes it was read from, exactly the bytes
  // that Build writes for it. Empty for a record made in memory or changed
  // since it was parsed.
  ByteView parsed_bytes() const { return parsed_bytes_; }

 private:
  struct Slot;
  friend class Reader;
  std::size_t IndexOf(std::string_view name) const;
  const Slot& Checked(std::size_t index, FieldKind kind) const;
  Slot& Settable(std::size_t index, FieldKind kind);

  const Layout* layout_;
  std::vector<Slot> slots_;
  ByteView parsed_bytes_;
};

struct Parsed {
  Record record;
  std::size_t consumed;  // bytes of the input the record occupies
};

// Reads one record from the start of `input`; see the top of this file.
// Throws ParseError naming the layout and the field's path, e.g.
// "ContainerStruct.header.encrypted: needs 100 bytes, 20 remain".
Parsed Parse(const Layout& layout, ByteView input);

// The byte count Build writes for `record`, after the same checks: every
// field has a value except length fields (derived when omitted); a given
// length field equals the byte count it announces; fixed-width fields have
// their width. Throws InvalidInput naming the field's path.
std::size_t BuildSize(const Record& record);

// Writes `record` at the start of `out` and returns the byte count written;
// InvalidInput when `out` is shorter than BuildSize(record).
std::size_t BuildInto(const Record& record, MutableByteView out);

// Writes `record` into a buffer allocated once.
Bytes Build(const Record& record);

}  // namespace vimzo::record

#endif  // VIMZO_LIB_RECORD_RECORD_H_
