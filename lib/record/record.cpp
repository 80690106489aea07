/*
 * Holds the values of a record whose fields a Layout lists, one slot per field, and turns them to
 * and from bytes. Parse walks the layout in order with a Reader. It takes 8-byte little-endian
 * integers, fixed-width byte fields, byte fields sized by a length read earlier in the same
 * record, and nested records. Each record remembers the input slice it came from. Building copies
 * the record, fills in or checks every length field, requires every integer, then writes the
 * fields in layout order into exactly the computed number of bytes. Any setter forgets the parsed
 * slice.
 */
#include "lib/record/record.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "lib/error.h"

namespace vimzo::record {

// A field's value is monostate while unset, otherwise the alternative for the field's kind; byte
// and fixed fields both hold a ByteView.
struct Record::Slot {
  std::variant<std::monostate, std::uint64_t, ByteView, Record> value;
};

namespace {

// Field paths in messages: "ContainerStruct.header.encrypted". Built only when
// an error is reported.
struct Path {
  // The enclosing record's path, or null at the root, whose name starts the text.
  const Path* parent;
  std::string_view name;

  // Recurses up the parents. With root {null, "ContainerStruct"} and child {&root, "header"},
  // Join("encrypted") gives "ContainerStruct.header.encrypted".
  std::string Join(std::string_view field) const {
    std::string text = parent != nullptr ? parent->Join(name) : std::string(name);
    text += '.';
    text += field;
    return text;
  }
};

// Little-endian, byte 0 lowest: bytes 01 02 00 00 00 00 00 00 give 0x0201 = 513.
std::uint64_t LoadUint64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void StoreUint64(std::uint64_t value, std::uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

const char* KindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::kUint64:
      return "an integer field";
    case FieldKind::kBytes:
    case FieldKind::kFixed:
      return "a byte field";
    case FieldKind::kRecord:
      return "a nested record";
  }
  return "a field";
}

// Byte and fixed fields count as one kind, so GetBytes and SetBytes serve both; the fixed width is
// checked only when building.
bool SameKind(FieldKind a, FieldKind b) {
  auto bytes = [](FieldKind k) { return k == FieldKind::kBytes || k == FieldKind::kFixed; };
  return a == b || (bytes(a) && bytes(b));
}

}  // namespace

// Every slot starts unset. The layout is kept by pointer, so it must outlive the record and its
// copies.
Record::Record(const Layout& layout) : layout_(&layout), slots_(layout.fields.size()) {}
Record::Record(const Record&) = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(const Record&) = default;
Record& Record::operator=(Record&&) noexcept = default;
Record::~Record() = default;

// An unknown name throws InvalidInput, so every name-based accessor fails the same way.
std::size_t Record::IndexOf(std::string_view name) const {
  auto index = FieldIndex(*layout_, name);
  if (!index) {
    throw InvalidInput(std::string(layout_->name) + " has no field '" + std::string(name) + "'");
  }
  return *index;
}

// Shared by the getters. It rejects a field of another kind and an unset one, so std::get in the
// callers meets the alternative it asks for.
const Record::Slot& Record::Checked(std::size_t index, FieldKind kind) const {
  const Field& field = layout_->fields[index];
  if (!SameKind(field.kind, kind)) {
    throw InvalidInput(std::string(layout_->name) + "." + std::string(field.name) + " is " +
                       KindName(field.kind));
  }
  const Slot& slot = slots_[index];
  if (std::holds_alternative<std::monostate>(slot.value)) {
    throw InvalidInput(std::string(layout_->name) + "." + std::string(field.name) +
                       " has no value");
  }
  return slot;
}

// Shared by the setters: it checks only the kind and returns the slot to overwrite.
Record::Slot& Record::Settable(std::size_t index, FieldKind kind) {
  const Field& field = layout_->fields[index];
  if (!SameKind(field.kind, kind)) {
    throw InvalidInput(std::string(layout_->name) + "." + std::string(field.name) + " is " +
                       KindName(field.kind));
  }
  // The record may no longer match the bytes it was parsed from, so that slice is dropped.
  parsed_bytes_ = {};
  return slots_[index];
}

bool Record::Has(std::size_t index) const {
  return !std::holds_alternative<std::monostate>(slots_[index].value);
}
bool Record::Has(std::string_view name) const { return Has(IndexOf(name)); }

std::uint64_t Record::GetUint64(std::size_t index) const {
  return std::get<std::uint64_t>(Checked(index, FieldKind::kUint64).value);
}
ByteView Record::GetBytes(std::size_t index) const {
  return std::get<ByteView>(Checked(index, FieldKind::kBytes).value);
}
const Record& Record::GetRecord(std::size_t index) const {
  return std::get<Record>(Checked(index, FieldKind::kRecord).value);
}
std::uint64_t Record::GetUint64(std::string_view name) const { return GetUint64(IndexOf(name)); }
ByteView Record::GetBytes(std::string_view name) const { return GetBytes(IndexOf(name)); }
const Record& Record::GetRecord(std::string_view name) const { return GetRecord(IndexOf(name)); }

void Record::SetUint64(std::size_t index, std::uint64_t value) {
  Settable(index, FieldKind::kUint64).value = value;
}
void Record::SetBytes(std::size_t index, ByteView value) {
  Settable(index, FieldKind::kBytes).value = value;
}
void Record::SetRecord(std::size_t index, Record value) {
  const Field& field = layout_->fields[index];
  Slot& slot = Settable(index, FieldKind::kRecord);
  // Layouts are compared by address: the nested record must have been made from the very Layout
  // the field names, not an equal one.
  if (&value.layout() != field.layout) {
    throw InvalidInput(std::string(layout_->name) + "." + std::string(field.name) + " must be a " +
                       std::string(field.layout->name) + " record, got " +
                       std::string(value.layout().name));
  }
  slot.value = std::move(value);
}
// No kind check, since a field of any kind may be cleared; the parsed slice is dropped as for a
// set.
void Record::Unset(std::size_t index) {
  parsed_bytes_ = {};
  slots_[index].value = std::monostate{};
}

Record& Record::SetUint64(std::string_view name, std::uint64_t value) {
  SetUint64(IndexOf(name), value);
  return *this;
}
Record& Record::SetBytes(std::string_view name, ByteView value) {
  SetBytes(IndexOf(name), value);
  return *this;
}
Record& Record::SetRecord(std::string_view name, Record value) {
  SetRecord(IndexOf(name), std::move(value));
  return *this;
}
Record& Record::Unset(std::string_view name) {
  Unset(IndexOf(name));
  return *this;
}

// ---- reading ------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  std::size_t position() const { return position_; }

  // Fills the slots directly in layout order, each field starting where the previous one ended. A
  // nested record recurses with its field name added to the path.
  Record Read(const Layout& layout, const Path& path) {
    Record record(layout);
    const std::size_t start = position_;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const Field& field = layout.fields[i];
      auto& value = record.slots_[i].value;
      switch (field.kind) {
        case FieldKind::kUint64:
          value = LoadUint64(Take(kUint64Size, path, field).data());
          break;
        case FieldKind::kFixed:
          value = Take(field.width, path, field);
          break;
        case FieldKind::kBytes: {
          // IsWellFormed guarantees the length field precedes and is read.
          std::size_t length_index = *FieldIndex(layout, field.size_field);
          // The length was stored as an integer earlier in this loop; Take bounds it against what
          // remains.
          value = Take(std::get<std::uint64_t>(record.slots_[length_index].value), path, field);
          break;
        }
        case FieldKind::kRecord:
          value = Read(*field.layout, Path{&path, field.name});
          break;
      }
    }
    // Every record, nested ones included, keeps the slice of input it was read from.
    record.parsed_bytes_ = input_.subspan(start, position_ - start);
    return record;
  }

 private:
  // Compares against what remains, so no length, however large, can make the
  // reader step past the input or overflow.
  ByteView Take(std::uint64_t count, const Path& path, const Field& field) {
    const std::size_t remaining = input_.size() - position_;
    // Compared before any cast, so a length too large for size_t cannot wrap. With 10 asked and 4
    // left, this throws "...: needs 10 bytes, 4 remain".
    if (count > remaining) {
      throw ParseError(path.Join(field.name) + ": needs " + std::to_string(count) + " bytes, " +
                       std::to_string(remaining) + " remain");
    }
    ByteView taken = input_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return taken;
  }

  ByteView input_;
  std::size_t position_ = 0;
};

// Returns the record and the count of bytes it used; any bytes after it are left to the caller.
Parsed Parse(const Layout& layout, ByteView input) {
  Reader reader(input);
  Record record = reader.Read(layout, Path{nullptr, layout.name});
  return {std::move(record), reader.position()};
}

// ---- writing ------------------------------------------------------------------

namespace {

// Throws instead of wrapping when a + b would exceed the size_t maximum.
std::size_t CheckedAdd(std::size_t a, std::size_t b, const Layout& layout) {
  if (a > std::numeric_limits<std::size_t>::max() - b) {
    throw InvalidInput(std::string(layout.name) + ": record too large");
  }
  return a + b;
}

// Fills in omitted length fields of `record` (a copy of the caller's) and
// checks the given ones against the data. Returns the record's byte count.
std::size_t Complete(Record& record, const Path& path) {
  const Layout& layout = record.layout();
  std::vector<std::size_t> sizes(layout.fields.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Field& field = layout.fields[i];
    std::size_t size = 0;
    switch (field.kind) {
      // An integer counts kUint64Size bytes whether set or not, so a length filled in later leaves
      // the total unchanged.
      case FieldKind::kUint64:
        size = kUint64Size;
        break;
      case FieldKind::kFixed:
      case FieldKind::kBytes:
        if (!record.Has(i)) throw InvalidInput(path.Join(field.name) + ": missing");
        size = record.GetBytes(i).size();
        // A fixed field must hold exactly its width: 16 bytes given for a width of 32 throws.
        if (field.kind == FieldKind::kFixed && size != field.width) {
          throw InvalidInput(path.Join(field.name) + ": must be " + std::to_string(field.width) +
                             " bytes, got " + std::to_string(size));
        }
        break;
      case FieldKind::kRecord: {
        if (!record.Has(i)) throw InvalidInput(path.Join(field.name) + ": missing");
        // Completed in place: the copy is ours.
        Record nested = record.GetRecord(i);
        size = Complete(nested, Path{&path, field.name});
        // Stored back so the lengths filled in below reach the copy being built.
        record.SetRecord(i, std::move(nested));
        break;
      }
    }
    sizes[i] = size;
    total = CheckedAdd(total, size, layout);
  }
  // Length fields: derive the omitted, check the given.
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Field& field = layout.fields[i];
    if (field.size_field.empty()) continue;
    // The length may live in this record or, through `via`, in one of its nested records.
    auto target = internal::ResolveSizePath(layout, field.size_field);
    const std::uint64_t actual = sizes[i];
    // Returns whether `holder` gained the derived value.
    auto reconcile = [&](Record& holder) {
      if (!holder.Has(target->field)) {
        holder.SetUint64(target->field, actual);
        return true;
      }
      // A given length must match. A 5-byte field whose length is given as 4 throws "...: is 4,
      // but <field> holds 5 bytes".
      const std::uint64_t given = holder.GetUint64(target->field);
      if (given != actual) {
        throw InvalidInput(path.Join(field.size_field) + ": is " + std::to_string(given) +
                           ", but " + std::string(field.name) + " holds " + std::to_string(actual) +
                           " bytes");
      }
      return false;
    };
    if (!target->via) {
      reconcile(record);
    } else {
      // The nested copy is stored back only when it gained the value. Its size counted above still
      // holds, since integers are counted whether set or not.
      Record holder = record.GetRecord(*target->via);
      if (reconcile(holder)) record.SetRecord(*target->via, std::move(holder));
    }
  }
  return total;
}

// Integer fields are checked last: a parent record may still derive one that
// belongs to a nested record.
void CheckIntegers(const Record& record, const Path& path) {
  const Layout& layout = record.layout();
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Field& field = layout.fields[i];
    if (field.kind == FieldKind::kUint64 && !record.Has(i)) {
      throw InvalidInput(path.Join(field.name) + ": missing");
    }
    if (field.kind == FieldKind::kRecord) {
      // The nested record is present here, because Complete threw for a missing one.
      CheckIntegers(record.GetRecord(i), Path{&path, field.name});
    }
  }
}

// A copy of `record` with every length field set; returns it with its size.
std::pair<Record, std::size_t> Completed(const Record& record) {
  // Works on a copy, so the caller's record never receives the derived lengths.
  Record completed = record;
  const Path path{nullptr, record.layout().name};
  const std::size_t size = Complete(completed, path);
  CheckIntegers(completed, path);
  return {std::move(completed), size};
}

// Writes a completed record; returns the position after it.
std::uint8_t* Write(const Record& record, std::uint8_t* out) {
  // Writes in the same field order Reader takes them. The caller must give room for the size that
  // Complete returned.
  const Layout& layout = record.layout();
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    switch (layout.fields[i].kind) {
      case FieldKind::kUint64:
        StoreUint64(record.GetUint64(i), out);
        out += kUint64Size;
        break;
      case FieldKind::kFixed:
      case FieldKind::kBytes: {
        ByteView bytes = record.GetBytes(i);
        // memcpy with a null source is undefined even for zero bytes.
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
        break;
      }
      case FieldKind::kRecord:
        // The nested write starts at the current position and returns where it ended.
        out = Write(record.GetRecord(i), out);
        break;
    }
  }
  return out;
}

}  // namespace

// Runs the full completion and checks, so it throws whatever Build would.
std::size_t BuildSize(const Record& record) { return Completed(record).second; }

std::size_t BuildInto(const Record& record, MutableByteView out) {
  auto [completed, size] = Completed(record);
  // A larger buffer is accepted: only its first `size` bytes are written, and the rest are left as
  // they were.
  if (out.size() < size) {
    throw InvalidInput(std::string(record.layout().name) + ": needs " + std::to_string(size) +
                       " bytes, the buffer holds " + std::to_string(out.size()));
  }
  Write(completed, out.data());
  return size;
}

Bytes Build(const Record& record) {
  auto [completed, size] = Completed(record);
  // Allocated to the exact size computed, which is the count of bytes Write fills.
  Bytes out(size);
  Write(completed, out.data());
  return out;
}

}  // namespace vimzo::record
