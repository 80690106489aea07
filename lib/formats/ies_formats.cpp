/*
 * Defines the sealed-message layout as one flat table of seventeen fields and checks it at compile
 * time.
 */
#include "lib/formats/ies_formats.h"

namespace vimzo::formats {
namespace {

using record::BytesField;
using record::FixedField;
using record::Uint64Field;

// The first six fields make the fixed head: five 8-byte integers and the 16-byte oid give 5 × 8 +
// 16 = 56, kIesHeadSize.
constexpr record::Field kIesFields[] = {
    Uint64Field("version"),
    FixedField("oid", kIesOidSize),
    Uint64Field("recipient_derivation_key_index"),
    Uint64Field("sender_signing_key_index"),
    Uint64Field("cipher_algorithm_index"),
    Uint64Field("derivation_public_key_length"),
    BytesField("derivation_public_key", "derivation_public_key_length"),
    Uint64Field("iv_length"),
    BytesField("iv", "iv_length"),
    Uint64Field("encrypted_key_blob_length"),
    BytesField("encrypted_key_blob", "encrypted_key_blob_length"),
    Uint64Field("signature_length"),
    BytesField("signature", "signature_length"),
    Uint64Field("sender_public_key_length"),
    BytesField("sender_public_key", "sender_public_key_length"),
    // Always 16 bytes, yet counted like any other byte field.
    Uint64Field("sender_user_id_length"),
    BytesField("sender_user_id", "sender_user_id_length"),
};

}  // namespace

// After the head, each variable part is a length field and then its bytes, so the record reads
// strictly front to back.
constexpr record::Layout kIESStruct{"IESStruct", kIesFields};

static_assert(record::IsWellFormed(kIESStruct));

}  // namespace vimzo::formats
