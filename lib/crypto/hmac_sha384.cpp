/*
 * Computes HMAC-SHA384 through OpenSSL's EVP_MAC interface. Hmac() fetches the algorithm once per
 * FIPS setting and Keyed() builds a context keyed with SHA-384. An HmacSha384Key holds one such
 * context, which each HmacSha384 either duplicates or builds afresh. Data then goes in by Update,
 * and the tag comes out once by Finalize or Verify.
 */
#include "lib/crypto/hmac_sha384.h"

#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "lib/error.h"

namespace vimzo::crypto {
namespace {

// Each update call gets at most 2^30 bytes, so a 3 GiB buffer goes through as three calls.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Fetched once per FIPS setting, as the AES ciphers are; kept for the process.
EVP_MAC* Hmac() {
  static std::atomic<EVP_MAC*> cache[2] = {};
  // The cache slot is chosen by the current FIPS default, so an implementation fetched before
  // EnableFips is not reused after it.
  const int fips = EVP_default_properties_is_fips_enabled(/*libctx=*/nullptr) == 1 ? 1 : 0;
  std::atomic<EVP_MAC*>& entry = cache[fips];
  if (EVP_MAC* cached = entry.load(std::memory_order_acquire)) return cached;
  EVP_MAC* fetched = EVP_MAC_fetch(/*libctx=*/nullptr, "HMAC", /*properties=*/nullptr);
  if (fetched == nullptr) ThrowSslFailure("cannot fetch HMAC");
  EVP_MAC* expected = nullptr;
  // If another thread filled the slot first, our fetch is freed and theirs is returned; a slot is
  // never replaced once set.
  if (!entry.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    EVP_MAC_free(fetched);
    return expected;
  }
  return fetched;
}

SslPtr<EVP_MAC_CTX> Keyed(ByteView key) {
  SslPtr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(Hmac()));
  if (!ctx) ThrowSslFailure("EVP_MAC_CTX_new");
  // A zero length tells OpenSSL to measure the string itself.
  char digest[] = "SHA384";
  // EVP_MAC_init refuses a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_data = key.empty() ? &kEmpty : key.data();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) {
    ThrowSslFailure("HMAC-SHA384 init");
  }
  return ctx;
}

}  // namespace

HmacSha384Key::HmacSha384Key(ByteView key) : ctx_(Keyed(key)) {}

HmacSha384::HmacSha384(ByteView key) : ctx_(Keyed(key)) {}

// The key's context is duplicated, never updated, so one key can start many computations.
HmacSha384::HmacSha384(const HmacSha384Key& key) : ctx_(EVP_MAC_CTX_dup(key.ctx_.get())) {
  if (!ctx_) ThrowSslFailure("EVP_MAC_CTX_dup");
}

void HmacSha384::Update(ByteView data) {
  if (finalized_) throw InvalidInput("HMAC context already finalized");
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t slice = std::min(kMaxSlice, data.size() - done);
    if (EVP_MAC_update(ctx_.get(), data.data() + done, slice) != 1) {
      ThrowSslFailure("HMAC-SHA384 update");
    }
    done += slice;
  }
}

Sha384Digest HmacSha384::Finalize() {
  if (finalized_) throw InvalidInput("HMAC context already finalized");
  // The flag is set before the final call, so a failed finish still makes later calls throw.
  finalized_ = true;
  Sha384Digest tag{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx_.get(), tag.data(), &written, tag.size()) != 1 || written != tag.size()) {
    ThrowSslFailure("HMAC-SHA384 final");
  }
  return tag;
}

bool HmacSha384::Verify(ByteView tag) {
  Sha384Digest computed = Finalize();
  return ConstantTimeEquals(computed, tag);
}

Sha384Digest HmacSha384Tag(ByteView key, ByteView data) {
  HmacSha384 mac(key);
  mac.Update(data);
  return mac.Finalize();
}

bool ConstantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views match without either pointer being read.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vimzo::crypto
