/*
 * Defines the key file layouts: a section of three length-prefixed byte fields, and a file that
 * holds two such sections after three integers, both checked at compile time.
 */
#include "lib/formats/key_file_formats.h"

namespace vimzo::formats {
namespace {

using record::BytesField;
using record::RecordField;
using record::Uint64Field;

constexpr record::Field kSectionFields[] = {
    Uint64Field("salt_length"),      BytesField("salt", "salt_length"),
    Uint64Field("iv_length"),        BytesField("iv", "iv_length"),
    Uint64Field("encrypted_length"), BytesField("encrypted", "encrypted_length"),
};

// The head is three 8-byte integers, 24 bytes in all, and the two sections follow it in the order
// of their length fields.
constexpr record::Field kFileFields[] = {
    Uint64Field("version"),
    Uint64Field("key_ring_length"),
    Uint64Field("rescue_length"),
    RecordField("key_ring", kLBSection, "key_ring_length"),
    RecordField("rescue", kLBSection, "rescue_length"),
};

}  // namespace

constexpr record::Layout kLBSection{"LBSection", kSectionFields};
constexpr record::Layout kLB{"LB", kFileFields};

static_assert(record::IsWellFormed(kLBSection));
static_assert(record::IsWellFormed(kLB));

}  // namespace vimzo::formats
