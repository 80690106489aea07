// The byte layout of a sealed message: a short secret encrypted to one
// recipient's derivation key and signed by the sender (docs/sealing.md has
// the table of offsets).
#ifndef VIMZO_LIB_FORMATS_IES_FORMATS_H_
#define VIMZO_LIB_FORMATS_IES_FORMATS_H_

#include <cstddef>

#include "lib/record/record.h"

namespace vimzo::formats {

// The object id: a UUID in bytes_le order.
inline constexpr std::size_t kIesOidSize = 16;

// The fixed-offset head: version, oid, the two key indexes, the cipher index
// and the length of the ephemeral public key.
inline constexpr std::size_t kIesHeadSize = 56;

// version, oid (16 bytes), recipient_derivation_key_index,
// sender_signing_key_index, cipher_algorithm_index,
// derivation_public_key_length, derivation_public_key, iv_length, iv,
// encrypted_key_blob_length, encrypted_key_blob, signature_length, signature,
// sender_public_key_length, sender_public_key, sender_user_id_length,
// sender_user_id.
extern const record::Layout kIESStruct;

}  // namespace vimzo::formats

#endif  // VIMZO_LIB_FORMATS_IES_FORMATS_H_
