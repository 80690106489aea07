/*
 * Wraps OpenSSL for SHA-384 hashing and for two key derivations built on SHA-384. Each function
 * fetches its algorithm by name on every call and passes its inputs as an OSSL_PARAM list. It
 * writes into a buffer of the requested size. Arguments out of range throw InvalidInput before any
 * OpenSSL call, and OpenSSL failures go to ThrowSslFailure.
 */
#include "lib/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>

#include "lib/crypto/ssl_ptr.h"
#include "lib/error.h"

namespace vimzo::crypto {

Sha384Digest Sha384(ByteView data) {
  SslPtr<EVP_MD> md(EVP_MD_fetch(/*libctx=*/nullptr, "SHA384", /*properties=*/nullptr));
  if (!md) ThrowSslFailure("cannot fetch SHA384");
  Sha384Digest out{};
  unsigned int written = 0;
  // The written count must equal the size of the digest array, or the call is treated as failed.
  if (EVP_Digest(data.data(), data.size(), out.data(), &written, md.get(),
                 /*impl=*/nullptr) != 1 ||
      written != out.size()) {
    ThrowSslFailure("SHA384");
  }
  return out;
}

SecretBytes Pbkdf2HmacSha384(ByteView secret, ByteView salt, std::uint32_t iterations,
                             std::size_t length) {
  // The count is later passed as an unsigned int, and a count of zero is refused.
  if (iterations == 0 || iterations > INT_MAX) {
    throw InvalidInput("PBKDF2 iteration count out of range");
  }
  // A zero output length is refused, and every length must fit in an int.
  if (secret.size() > INT_MAX || salt.size() > INT_MAX || length == 0 || length > INT_MAX) {
    throw InvalidInput("PBKDF2 input too large");
  }
  SslPtr<EVP_KDF> kdf(EVP_KDF_fetch(/*libctx=*/nullptr, "PBKDF2", /*properties=*/nullptr));
  if (!kdf) ThrowSslFailure("cannot fetch PBKDF2");
  SslPtr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) ThrowSslFailure("EVP_KDF_CTX_new");
  // A zero-length password or salt gets this byte's address instead of a possibly null pointer;
  // its size stays zero, so it is never read.
  unsigned char empty = 0;
  // A writable array because OSSL_PARAM_construct_utf8_string takes char*; a size of 0 lets
  // OpenSSL take the string's own length.
  char digest[] = "SHA384";
  // The FIPS provider holds PBKDF2 to SP 800-132's lower bounds (a 16-byte
  // salt, 1000 iterations, a 14-byte key) unless told it runs as PKCS #5.
  // Stored key files fix their own parameters (an empty salt among them), so
  // both modes must derive the same keys from them.
  int pkcs5 = 1;
  unsigned int iter = iterations;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          secret.empty() ? &empty : const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : const_cast<std::uint8_t*>(salt.data()),
          salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  // The output length alone sets how many bytes are derived.
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ThrowSslFailure("PBKDF2-HMAC-SHA384");
  }
  return out;
}

SecretBytes X963KdfSha384(ByteView secret, std::size_t length) {
  // An empty shared secret is refused before any OpenSSL call.
  if (secret.empty()) throw InvalidInput("X9.63 KDF needs a non-empty secret");
  SslPtr<EVP_KDF> kdf(EVP_KDF_fetch(/*libctx=*/nullptr, "X963KDF", /*properties=*/nullptr));
  if (!kdf) ThrowSslFailure("cannot fetch X963KDF");
  SslPtr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) ThrowSslFailure("EVP_KDF_CTX_new");
  char digest[] = "SHA384";
  // Only the digest and the key are set, so no shared info enters the derivation.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ThrowSslFailure("X963KDF");
  }
  return out;
}

}  // namespace vimzo::crypto
