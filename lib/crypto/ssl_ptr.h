// RAII owners for OpenSSL handles: one deleter per type, no bare *_free.
#ifndef VIMZO_LIB_CRYPTO_SSL_PTR_H_
#define VIMZO_LIB_CRYPTO_SSL_PTR_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

namespace vimzo::crypto {

template <typename T>
struct SslDeleter;

#define VIMZO_SSL_DELETER(type, free_fn)           \
  template <>                                      \
  struct SslDeleter<type> {                        \
    void operator()(type* p) const { free_fn(p); } \
  }

VIMZO_SSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
VIMZO_SSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
VIMZO_SSL_DELETER(EVP_MAC, EVP_MAC_free);
VIMZO_SSL_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free);
VIMZO_SSL_DELETER(EVP_MD, EVP_MD_free);
VIMZO_SSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
VIMZO_SSL_DELETER(EVP_PKEY, EVP_PKEY_free);
VIMZO_SSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
VIMZO_SSL_DELETER(EVP_KEYMGMT, EVP_KEYMGMT_free);
VIMZO_SSL_DELETER(EVP_KDF, EVP_KDF_free);
VIMZO_SSL_DELETER(EVP_KDF_CTX, EVP_KDF_CTX_free);
VIMZO_SSL_DELETER(EVP_RAND, EVP_RAND_free);
VIMZO_SSL_DELETER(EVP_RAND_CTX, EVP_RAND_CTX_free);
VIMZO_SSL_DELETER(BIO, BIO_free_all);
VIMZO_SSL_DELETER(BIGNUM, BN_clear_free);

#undef VIMZO_SSL_DELETER

template <typename T>
using SslPtr = std::unique_ptr<T, SslDeleter<T>>;

// Drains OpenSSL's thread-local error queue and returns its first entry as
// text ("" when empty), so a failure never leaks into a later call.
std::string TakeSslError();

// Throws CryptoFailure naming `what` and the queued OpenSSL error.
[[noreturn]] void ThrowSslFailure(const std::string& what);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_SSL_PTR_H_
