/*
 * Defines the container's byte layouts as constant tables of record fields and checks each one at
 * compile time with record::IsWellFormed. In every table, each length field comes right before the
 * bytes field that names it. The whole-container layout nests the preamble and two section layouts
 * by reference rather than repeating their fields.
 */
#include "lib/formats/container_formats.h"

namespace vimzo::formats {
namespace {

using record::BytesField;
using record::FixedField;
using record::RecordField;
using record::Uint64Field;

// A bytes field names its Uint64 length field by string, and here each follows the field it names.
constexpr record::Field kSectionFields[] = {
    Uint64Field("iv_length"),        BytesField("iv", "iv_length"),
    Uint64Field("encrypted_length"), BytesField("encrypted", "encrypted_length"),
    Uint64Field("digest_length"),    BytesField("digest", "digest_length"),
};

constexpr record::Field kPreambleFields[] = {
    Uint64Field("version"),   FixedField("oid", kOidSize),  Uint64Field("cipher_index"),
    Uint64Field("mac_index"), Uint64Field("header_length"), Uint64Field("content_length"),
};

// The header and content records name their lengths by a dotted path into the preamble record,
// such as "preamble.header_length".
constexpr record::Field kContainerFields[] = {
    RecordField("preamble", kContainerPreamble),
    RecordField("header", kContainerSectionStruct, "preamble.header_length"),
    RecordField("content", kContainerSectionStruct, "preamble.content_length"),
};

constexpr record::Field kKeysFields[] = {
    Uint64Field("version"),
    Uint64Field("cipher_index"),
    Uint64Field("cipher_key_length"),
    BytesField("cipher_key", "cipher_key_length"),
    Uint64Field("mac_index"),
    Uint64Field("mac_key_length"),
    BytesField("mac_key", "mac_key_length"),
};

}  // namespace

// These define the layouts declared extern in the header, which is what lets the field tables
// above refer to them.
constexpr record::Layout kContainerSectionStruct{"ContainerSectionStruct", kSectionFields};
constexpr record::Layout kContainerPreamble{"ContainerPreamble", kPreambleFields};
constexpr record::Layout kContainerStruct{"ContainerStruct", kContainerFields};
constexpr record::Layout kContainerKeysStruct{"ContainerKeysStruct", kKeysFields};

static_assert(record::IsWellFormed(kContainerSectionStruct));
static_assert(record::IsWellFormed(kContainerPreamble));
static_assert(record::IsWellFormed(kContainerStruct));
static_assert(record::IsWellFormed(kContainerKeysStruct));

}  // namespace vimzo::formats
