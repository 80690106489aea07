#include "lib/crypto/fips.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/ec_key.h"
#include "lib/crypto/random.h"
#include "lib/crypto/ssl_ptr.h"
#include "tests/lib/crypto/fips_mode.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

// A death test's child reports no assertion of its own; this one writes them
// to stderr, which the parent shows when the child fails.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.message());
    }
  }
};

// The switch is one-way and process-wide, so each case runs in a process of
// its own: a death test in the "threadsafe" style starts this binary afresh
// and runs the case before anything else has touched OpenSSL.
template <typename Case>
void InFreshProcess(Case run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
        run();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string ProviderOf(EVP_PKEY* pkey) {
  return OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(pkey));
}

// No algorithm has been fetched yet, so OpenSSL has not loaded its default
// provider. A module directory without the FIPS provider makes the switch
// fail; everything that worked must still work.
TEST(FipsTest, AFailedSwitchChangesNothing) {
  InFreshProcess([] {
    char dir[] = "/tmp/vimzo_no_modules_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(setenv("OPENSSL_MODULES", dir, /*overwrite=*/1), 0);

    EXPECT_FALSE(EnableFips());
    EXPECT_FALSE(EnableFips());

    EXPECT_EQ(testing::HexOf(Sha384(AsBytes("abc"))).substr(0, 16), "cb00753f45a35e8b");
    EXPECT_EQ(AesCtrTransform(Bytes(32), Bytes(16), Bytes(5)).size(), 5u);
    EXPECT_NE(RandomProviderName(), "fips");
    rmdir(dir);
  });
}

// What the process made and drew before the switch must not keep it on the
// default provider afterwards, and what it makes after comes from FIPS code.
TEST(FipsTest, AfterTheSwitchTheFipsProviderDoesTheWork) {
  if (!testing::FipsProviderInstalled()) GTEST_SKIP() << testing::kNoFipsProvider;
  InFreshProcess([] {
    Bytes early = RandomBytes(32);
    EcPrivateKey before = EcPrivateKey::Generate(kP384GroupName);
    ASSERT_NE(RandomProviderName(), "fips");

    ASSERT_TRUE(EnableFips());
    EXPECT_TRUE(EnableFips()) << "a second switch must succeed too";

    EXPECT_EQ(RandomProviderName(), "fips");
    Bytes late = RandomBytes(100000);  // more than one DRBG request
    EXPECT_NE(late, RandomBytes(late.size()));
    EXPECT_NE(Bytes(late.begin(), late.begin() + 32), early);

    // Only FIPS implementations are fetched now.
    SslPtr<EVP_MD> md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
    EXPECT_EQ(md5, nullptr);
    TakeSslError();
    SslPtr<EVP_MD> sha384(EVP_MD_fetch(nullptr, "SHA384", nullptr));
    ASSERT_NE(sha384, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(sha384.get())), "fips");

    EcPrivateKey after = EcPrivateKey::Generate(kP384GroupName);
    EXPECT_EQ(ProviderOf(after.get()), "fips");
    // Keys go through the base provider's PEM and DER codecs both ways.
    EcPrivateKey reread = EcPrivateKey::FromPem(AsBytes(after.ToPem()));
    EcPublicKey public_before = EcPublicKey::FromDer(before.PublicKey().ToDer());
    EcPublicKey public_after = EcPublicKey::FromPem(AsBytes(after.PublicKey().ToPem()));
    EXPECT_EQ(ProviderOf(reread.get()), "fips");

    ByteView message = AsBytes("signed in FIPS mode");
    EXPECT_TRUE(public_before.VerifySha384(message, before.SignSha384(message)));
    EXPECT_TRUE(public_after.VerifySha384(message, reread.SignSha384(message)));
    EXPECT_FALSE(public_before.VerifySha384(message, reread.SignSha384(message)));
    EXPECT_EQ(testing::HexOf(before.Derive(public_after).view()),
              testing::HexOf(reread.Derive(public_before).view()));
  });
}

}  // namespace
}  // namespace vimzo::crypto
