// Cryptographically secure random bytes from OpenSSL's DRBG.
#ifndef VIMZO_LIB_CRYPTO_RANDOM_H_
#define VIMZO_LIB_CRYPTO_RANDOM_H_

#include <cstddef>

#include "lib/bytes.h"

namespace vimzo::crypto {

void FillRandom(MutableByteView out);
Bytes RandomBytes(std::size_t n);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_RANDOM_H_
