// Switching OpenSSL into FIPS mode for the whole process.
#ifndef VIMZO_LIB_CRYPTO_FIPS_H_
#define VIMZO_LIB_CRYPTO_FIPS_H_

namespace vimzo::crypto {

// Loads the FIPS provider and makes "fips=yes" the default property query, so
// every later fetch gets a FIPS implementation. Returns false, changing
// nothing, when the provider is not installed or does not come up.
[[nodiscard]] bool EnableFips();

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_FIPS_H_
