// SHA-384 digests and the key derivations built on it.
#ifndef VIMZO_LIB_CRYPTO_DIGEST_H_
#define VIMZO_LIB_CRYPTO_DIGEST_H_

#include <cstddef>
#include <cstdint>

#include "lib/bytes.h"
#include "lib/crypto/hmac_sha384.h"

namespace vimzo::crypto {

Sha384Digest Sha384(ByteView data);

// PBKDF2 (PKCS #5 v2.1, RFC 8018) with HMAC-SHA384 as the PRF.
SecretBytes Pbkdf2HmacSha384(ByteView secret, ByteView salt, std::uint32_t iterations,
                             std::size_t length);

// ANSI X9.63 / ISO 18033-2 KDF2 with SHA-384 and no shared info.
SecretBytes X963KdfSha384(ByteView secret, std::size_t length);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_DIGEST_H_
