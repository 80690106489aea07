#include "lib/crypto/aes_ctr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>

#include "lib/error.h"

namespace vimzo::crypto {
namespace {

int CipherSlot(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return 0;
    case 24:
      return 1;
    case 32:
      return 2;
    default:
      return -1;
  }
}

constexpr const char* kCipherNames[] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};

// A fetch takes locks and a property query, so each cipher is fetched once,
// separately for either FIPS setting: after a switch to FIPS the default
// provider's implementation must no longer be used. Kept for the process.
const EVP_CIPHER* Cipher(int slot) {
  static std::atomic<EVP_CIPHER*> cache[3][2] = {};
  const int fips = EVP_default_properties_is_fips_enabled(/*libctx=*/nullptr) == 1 ? 1 : 0;
  std::atomic<EVP_CIPHER*>& entry = cache[slot][fips];
  if (EVP_CIPHER* cached = entry.load(std::memory_order_acquire)) return cached;
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(/*libctx=*/nullptr, kCipherNames[slot],
                                         /*properties=*/nullptr);
  if (fetched == nullptr) ThrowSslFailure(std::string("cannot fetch ") + kCipherNames[slot]);
  EVP_CIPHER* expected = nullptr;
  if (!entry.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    EVP_CIPHER_free(fetched);  // another thread got there first
    return expected;
  }
  return fetched;
}

// EVP_CipherUpdate counts in int; larger inputs go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

}  // namespace

AesCtr::AesCtr(ByteView key, ByteView iv, Direction direction) {
  const int slot = CipherSlot(key.size());
  if (slot < 0) {
    throw InvalidInput("Invalid key size (" + std::to_string(key.size() * 8) + ") for AES.");
  }
  if (iv.size() != kAesCtrIvSize) {
    throw InvalidInput("Invalid nonce size (" + std::to_string(iv.size() * 8) + ") for CTR.");
  }
  const EVP_CIPHER* cipher = Cipher(slot);
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_) ThrowSslFailure("EVP_CIPHER_CTX_new");
  int enc = direction == Direction::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx_.get(), cipher, key.data(), iv.data(), enc,
                         /*params=*/nullptr) != 1) {
    ThrowSslFailure("AES-CTR init");
  }
}

void AesCtr::Update(ByteView in, MutableByteView out) {
  if (out.size() != in.size()) {
    throw InvalidInput("AES-CTR output size must equal input size");
  }
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t slice = std::min(kMaxSlice, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx_.get(), out.data() + done, &written, in.data() + done,
                         static_cast<int>(slice)) != 1 ||
        static_cast<std::size_t>(written) != slice) {
      ThrowSslFailure("AES-CTR update");
    }
    done += slice;
  }
}

void AesCtr::Finalize() {
  unsigned char tail[kAesBlockSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), tail, &written) != 1 || written != 0) {
    ThrowSslFailure("AES-CTR final");
  }
}

Bytes AesCtrTransform(ByteView key, ByteView iv, ByteView data) {
  AesCtr ctr(key, iv, AesCtr::Direction::kEncrypt);
  Bytes out(data.size());
  ctr.Update(data, out);
  ctr.Finalize();
  return out;
}

}  // namespace vimzo::crypto
