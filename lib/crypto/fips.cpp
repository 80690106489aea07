#include "lib/crypto/fips.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>

#include "lib/crypto/ssl_ptr.h"

namespace vimzo::crypto {
namespace {

// The providers stay loaded for the life of the process: a switch is never
// undone. Their handles are kept here, where a leak checker sees them too.
std::atomic<OSSL_PROVIDER*> g_fips{nullptr};
std::atomic<OSSL_PROVIDER*> g_base{nullptr};

}  // namespace

bool EnableFips() {
  // Loading a provider by hand turns off OpenSSL's on-demand loading of the
  // default provider. Make sure that has happened first (a fetch does it),
  // so a failed switch leaves the process able to do what it did before.
  SslPtr<EVP_MD> probe(EVP_MD_fetch(/*libctx=*/nullptr, "SHA384", /*properties=*/nullptr));
  if (!probe) TakeSslError();
  // The module's checksums come from the system configuration, which names
  // the provider without activating it; loading it here runs its self-tests.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(/*libctx=*/nullptr, "fips");
  if (fips == nullptr) {
    TakeSslError();
    return false;
  }
  // The base provider supplies the PEM and DER encoders and decoders that the
  // FIPS provider lacks; without them no key could be read or written.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(/*libctx=*/nullptr, "base");
  if (base == nullptr || !OSSL_PROVIDER_self_test(fips) ||
      EVP_default_properties_enable_fips(/*libctx=*/nullptr, 1) != 1) {
    if (base != nullptr) OSSL_PROVIDER_unload(base);
    OSSL_PROVIDER_unload(fips);
    TakeSslError();
    return false;
  }
  g_fips.store(fips);
  g_base.store(base);
  return true;
}

}  // namespace vimzo::crypto
