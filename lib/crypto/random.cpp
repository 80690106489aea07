#include "lib/crypto/random.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "lib/crypto/ssl_ptr.h"

namespace vimzo::crypto {
namespace {

bool InFipsMode() { return EVP_default_properties_is_fips_enabled(/*libctx=*/nullptr) == 1; }

// OpenSSL 3.0 keeps the DRBGs of a library context for good, from whichever
// provider was in force when they were first used, and has no call to replace
// them: a process that drew random bytes before switching to FIPS mode would
// go on drawing them from the default provider. So FIPS mode draws from a DRBG
// of its own, fetched after the switch (hence from the FIPS provider) and
// seeded from the operating system through OpenSSL's entropy source. One for
// the process, under its own lock; it reseeds by itself after a fork.
EVP_RAND_CTX* FipsDrbg() {
  static EVP_RAND_CTX* const drbg = [] {
    SslPtr<EVP_RAND> rand(EVP_RAND_fetch(/*libctx=*/nullptr, "CTR-DRBG", /*properties=*/nullptr));
    if (!rand) ThrowSslFailure("cannot fetch CTR-DRBG");
    SslPtr<EVP_RAND_CTX> ctx(EVP_RAND_CTX_new(rand.get(), /*parent=*/nullptr));
    char cipher[] = "AES-256-CTR";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    static const unsigned char kPersonalization[] = "vimzo FIPS DRBG";
    if (!ctx || EVP_RAND_enable_locking(ctx.get()) != 1 ||
        EVP_RAND_instantiate(ctx.get(), /*strength=*/256, /*prediction_resistance=*/0,
                             kPersonalization, sizeof(kPersonalization) - 1, params) != 1) {
      ThrowSslFailure("FIPS DRBG");
    }
    return ctx.release();  // kept for the process, as OpenSSL keeps its own
  }();
  return drbg;
}

}  // namespace

void FillRandom(MutableByteView out) {
  if (out.empty()) return;
  if (InFipsMode()) {
    // EVP_RAND_generate splits a request into the DRBG's largest ones.
    if (EVP_RAND_generate(FipsDrbg(), out.data(), out.size(), /*strength=*/256,
                          /*prediction_resistance=*/0, /*addin=*/nullptr, 0) != 1) {
      ThrowSslFailure("FIPS DRBG generate");
    }
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t slice = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(slice)) != 1) {
      ThrowSslFailure("RAND_bytes");
    }
    done += slice;
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  FillRandom(out);
  return out;
}

std::string RandomProviderName() {
  EVP_RAND_CTX* drbg = InFipsMode() ? FipsDrbg() : RAND_get0_public(/*ctx=*/nullptr);
  if (drbg == nullptr) ThrowSslFailure("no DRBG");
  return OSSL_PROVIDER_get0_name(EVP_RAND_get0_provider(EVP_RAND_CTX_get0_rand(drbg)));
}

}  // namespace vimzo::crypto
