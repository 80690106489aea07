// FIPS mode for the crypto tests. A test binary that includes this header runs
// with OpenSSL switched into FIPS mode when VIMZO_TEST_FIPS=1 is set: ctest
// registers such a second run of it under the label "fips". Where the FIPS
// provider is not installed, that run skips every test and says why.
#ifndef VIMZO_TESTS_LIB_CRYPTO_FIPS_MODE_H_
#define VIMZO_TESTS_LIB_CRYPTO_FIPS_MODE_H_

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include "lib/crypto/fips.h"

namespace vimzo::testing {

inline constexpr char kNoFipsProvider[] = "OpenSSL's FIPS provider is not installed";

// Whether the system configuration lets the FIPS provider load. Asked of a
// library context of its own, so the process's default context stays as it
// was.
inline bool FipsProviderInstalled() {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return false;
  char* config = CONF_get1_default_config_file();
  bool loads = false;
  if (config != nullptr && OSSL_LIB_CTX_load_config(ctx, config) == 1) {
    OSSL_PROVIDER* fips = OSSL_PROVIDER_load(ctx, "fips");
    loads = fips != nullptr;
    if (fips != nullptr) OSSL_PROVIDER_unload(fips);
  }
  OPENSSL_free(config);
  OSSL_LIB_CTX_free(ctx);
  return loads;
}

inline bool FipsRunWanted() {
  const char* wanted = std::getenv("VIMZO_TEST_FIPS");
  return wanted != nullptr && std::string(wanted) == "1";
}

class FipsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!FipsRunWanted()) return;
    if (!FipsProviderInstalled()) GTEST_SKIP() << kNoFipsProvider;
    ASSERT_TRUE(crypto::EnableFips()) << "the FIPS provider loads but the switch failed";
  }
};

inline ::testing::Environment* const kFipsEnvironment =
    ::testing::AddGlobalTestEnvironment(new FipsEnvironment);

}  // namespace vimzo::testing

#endif  // VIMZO_TESTS_LIB_CRYPTO_FIPS_MODE_H_
