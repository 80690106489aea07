#include "lib/container/section.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/hmac_sha384.h"
#include "lib/error.h"
#include "lib/record/record.h"

namespace vimzo::container {
namespace {

// Small enough that a chunk of ciphertext is still in L2 when the MAC reads
// it, large enough that the per-call overhead of OpenSSL does not show.
constexpr std::size_t kChunkSize = std::size_t{64} << 10;

std::uint8_t* PutUint64(std::uint8_t* at, std::uint64_t value) {
  for (std::size_t i = 0; i < record::kUint64Size; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return at + record::kUint64Size;
}

}  // namespace

std::size_t SealedSectionSize(std::size_t iv_size, std::size_t plaintext_size) {
  return 3 * record::kUint64Size + iv_size + plaintext_size + crypto::kHmacSha384TagSize;
}

SectionSealer::SectionSealer(ByteView cipher_key, ByteView iv)
    : iv_(iv), ctr_(cipher_key, iv, crypto::AesCtr::Direction::kEncrypt) {}

void SectionSealer::Seal(ByteView mac_key, ByteView plaintext, MutableByteView out) {
  if (out.size() != SealedSize(plaintext.size())) {
    throw InvalidInput("section buffer has the wrong size");
  }
  crypto::HmacSha384 mac(mac_key);

  std::uint8_t* at = PutUint64(out.data(), iv_.size());
  if (!iv_.empty()) std::memcpy(at, iv_.data(), iv_.size());
  at = PutUint64(at + iv_.size(), plaintext.size());
  std::uint8_t* encrypted = at;
  for (std::size_t done = 0; done < plaintext.size(); done += kChunkSize) {
    const std::size_t size = std::min(kChunkSize, plaintext.size() - done);
    MutableByteView chunk(encrypted + done, size);
    ctr_.Update(plaintext.subspan(done, size), chunk);
    mac.Update(chunk);
  }
  ctr_.Finalize();
  at = PutUint64(encrypted + plaintext.size(), crypto::kHmacSha384TagSize);
  crypto::Sha384Digest tag = mac.Finalize();
  std::memcpy(at, tag.data(), tag.size());
}

void SealSection(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext,
                 MutableByteView out) {
  if (out.size() != SealedSectionSize(iv.size(), plaintext.size())) {
    throw InvalidInput("section buffer has the wrong size");
  }
  SectionSealer(cipher_key, iv).Seal(mac_key, plaintext, out);
}

bool VerifySection(ByteView mac_key, ByteView encrypted, ByteView digest) {
  crypto::HmacSha384 mac(mac_key);
  mac.Update(encrypted);
  return mac.Verify(digest);
}

void DecryptSection(ByteView cipher_key, ByteView iv, ByteView encrypted, MutableByteView out) {
  crypto::AesCtr ctr(cipher_key, iv, crypto::AesCtr::Direction::kDecrypt);
  ctr.Update(encrypted, out);
  ctr.Finalize();
}

}  // namespace vimzo::container
