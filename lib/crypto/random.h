// Cryptographically secure random bytes from OpenSSL's DRBG.
#ifndef VIMZO_LIB_CRYPTO_RANDOM_H_
#define VIMZO_LIB_CRYPTO_RANDOM_H_

#include <cstddef>
#include <string>

#include "lib/bytes.h"

namespace vimzo::crypto {

// In FIPS mode the bytes come from a DRBG of the FIPS provider, even when the
// process drew random bytes before it switched.
void FillRandom(MutableByteView out);
Bytes RandomBytes(std::size_t n);

// The name of the provider whose DRBG FillRandom draws from now: "default"
// (or whatever the configuration loads), "fips" once the process is in FIPS
// mode.
std::string RandomProviderName();

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_RANDOM_H_
