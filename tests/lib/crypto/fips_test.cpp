#include "lib/crypto/fips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/digest.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

// Runs first thing in a fresh process: no algorithm has been fetched yet, so
// OpenSSL has not loaded its default provider. A module directory without the
// FIPS provider makes the switch fail; everything that worked must still work.
TEST(FipsTest, AFailedSwitchChangesNothing) {
  char dir[] = "/tmp/vimzo_no_modules_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(setenv("OPENSSL_MODULES", dir, /*overwrite=*/1), 0);

  EXPECT_FALSE(EnableFips());
  EXPECT_FALSE(EnableFips());

  EXPECT_EQ(testing::HexOf(Sha384(AsBytes("abc"))).substr(0, 16), "cb00753f45a35e8b");
  EXPECT_EQ(AesCtrTransform(Bytes(32), Bytes(16), Bytes(5)).size(), 5u);
  rmdir(dir);
}

}  // namespace
}  // namespace vimzo::crypto
