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
  if (EVP_Digest(data.data(), data.size(), out.data(), &written, md.get(),
                 /*impl=*/nullptr) != 1 ||
      written != out.size()) {
    ThrowSslFailure("SHA384");
  }
  return out;
}

SecretBytes Pbkdf2HmacSha384(ByteView secret, ByteView salt, std::uint32_t iterations,
                             std::size_t length) {
  if (iterations == 0 || iterations > INT_MAX) {
    throw InvalidInput("PBKDF2 iteration count out of range");
  }
  if (secret.size() > INT_MAX || salt.size() > INT_MAX || length == 0 || length > INT_MAX) {
    throw InvalidInput("PBKDF2 input too large");
  }
  SecretBytes out(length);
  static const unsigned char kEmpty = 0;
  const char* pass = reinterpret_cast<const char*>(secret.empty() ? &kEmpty : secret.data());
  const unsigned char* salt_data = salt.empty() ? &kEmpty : salt.data();
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(secret.size()), salt_data,
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha384(),
                        static_cast<int>(length), out.data()) != 1) {
    ThrowSslFailure("PBKDF2-HMAC-SHA384");
  }
  return out;
}

SecretBytes X963KdfSha384(ByteView secret, std::size_t length) {
  if (secret.empty()) throw InvalidInput("X9.63 KDF needs a non-empty secret");
  SslPtr<EVP_KDF> kdf(EVP_KDF_fetch(/*libctx=*/nullptr, "X963KDF", /*properties=*/nullptr));
  if (!kdf) ThrowSslFailure("cannot fetch X963KDF");
  SslPtr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) ThrowSslFailure("EVP_KDF_CTX_new");
  char digest[] = "SHA384";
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
