/*
 * Seals and opens encrypted sections laid out as an IV length field, the IV, a plaintext length
 * field, the AES-CTR ciphertext, a tag length field and the HMAC-SHA384 tag over the ciphertext
 * alone. The public Seal overloads and SealSection check the output size, and then the private
 * Seal fills the buffer in one chunked pass. OpenSection checks the tag and IV lengths without
 * throwing, so a bad tag is reported before a refused key or IV. It then MACs and decrypts from a
 * single private copy of each chunk.
 */
#include "lib/container/section.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/hmac_sha384.h"
#include "lib/error.h"
#include "lib/record/record.h"

namespace vimzo::container {
namespace {

// Small enough that a chunk of ciphertext is still in L2 when the MAC reads
// it, large enough that the per-call overhead of OpenSSL does not show.
constexpr std::size_t kChunkSize = std::size_t{64} << 10;
// The private copy of ciphertext that opening reads from.
constexpr std::size_t kCopySize = std::size_t{16} << 10;

// Writes the value least significant byte first and returns the position just past it.
std::uint8_t* PutUint64(std::uint8_t* at, std::uint64_t value) {
  for (std::size_t i = 0; i < record::kUint64Size; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return at + record::kUint64Size;
}

// Feeds the MAC in kChunkSize pieces and returns only the comparison of the finished tag with
// digest.
bool Verify(crypto::HmacSha384& mac, ByteView encrypted, ByteView digest) {
  for (std::size_t done = 0; done < encrypted.size(); done += kChunkSize) {
    mac.Update(encrypted.subspan(done, std::min(kChunkSize, encrypted.size() - done)));
  }
  return mac.Verify(digest);
}

}  // namespace

std::size_t SealedSectionSize(std::size_t iv_size, std::size_t plaintext_size) {
  // E.g. a 16-byte IV and 100 bytes of plaintext give the three length fields plus 16 + 100 + 48 =
  // 164 bytes.
  return 3 * record::kUint64Size + iv_size + plaintext_size + crypto::kHmacSha384TagSize;
}

SectionSealer::SectionSealer(ByteView cipher_key, ByteView iv)
    : iv_(iv), ctr_(cipher_key, iv, crypto::AesCtr::Direction::kEncrypt) {}

void SectionSealer::Seal(ByteView mac_key, ByteView plaintext, MutableByteView out) {
  if (out.size() != SealedSize(plaintext.size())) {
    throw InvalidInput("section buffer has the wrong size");
  }
  crypto::HmacSha384 mac(mac_key);
  Seal(mac, plaintext, out);
}

void SectionSealer::Seal(const crypto::HmacSha384Key& mac_key, ByteView plaintext,
                         MutableByteView out) {
  if (out.size() != SealedSize(plaintext.size())) {
    throw InvalidInput("section buffer has the wrong size");
  }
  crypto::HmacSha384 mac(mac_key);
  Seal(mac, plaintext, out);
}

// Every caller has already checked the size of out, so this writes without bounds checks.
void SectionSealer::Seal(crypto::HmacSha384& mac, ByteView plaintext, MutableByteView out) {
  std::uint8_t* at = PutUint64(out.data(), iv_.size());
  // memcpy from a null pointer is undefined even for zero bytes, hence the guard.
  if (!iv_.empty()) std::memcpy(at, iv_.data(), iv_.size());
  at = PutUint64(at + iv_.size(), plaintext.size());
  std::uint8_t* encrypted = at;
  // Each chunk is encrypted into out and then MACed from there, so the tag covers exactly the
  // ciphertext written and none of the length fields or the IV.
  for (std::size_t done = 0; done < plaintext.size(); done += kChunkSize) {
    const std::size_t size = std::min(kChunkSize, plaintext.size() - done);
    MutableByteView chunk(encrypted + done, size);
    ctr_.Update(plaintext.subspan(done, size), chunk);
    mac.Update(chunk);
  }
  ctr_.Finalize();
  // The tag length field follows the ciphertext, and the tag itself follows that field.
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

void SealSection(const SectionKeys& keys, ByteView iv, ByteView plaintext, MutableByteView out) {
  // There is no size check here because SectionSealer::Seal performs it.
  SectionSealer(keys.cipher_key(), iv).Seal(keys.mac_key(), plaintext, out);
}

bool VerifySection(ByteView mac_key, ByteView encrypted, ByteView digest) {
  crypto::HmacSha384 mac(mac_key);
  return Verify(mac, encrypted, digest);
}

bool VerifySection(const crypto::HmacSha384Key& mac_key, ByteView encrypted, ByteView digest) {
  crypto::HmacSha384 mac(mac_key);
  return Verify(mac, encrypted, digest);
}

bool OpenSection(ByteView cipher_key, const crypto::HmacSha384Key& mac_key, ByteView iv,
                 ByteView encrypted, ByteView digest, MutableByteView out) {
  if (out.size() != encrypted.size()) {
    throw InvalidInput("plaintext buffer has the wrong size");
  }
  // The tag and the IV are read once too, into memory of our own.
  std::array<std::uint8_t, crypto::kHmacSha384TagSize> tag{};
  // A digest of the wrong length is noted rather than thrown on; it makes the result false later.
  const bool tag_fits = digest.size() == tag.size();
  if (tag_fits) std::memcpy(tag.data(), digest.data(), tag.size());
  std::array<std::uint8_t, crypto::kAesCtrIvSize> counter{};
  const bool iv_fits = iv.size() == counter.size();
  // A wrong-size IV is passed as given, so that AesCtr refuses it with InvalidInput.
  if (iv_fits) std::memcpy(counter.data(), iv.data(), counter.size());

  crypto::HmacSha384 mac(mac_key);
  std::optional<crypto::AesCtr> ctr;
  try {
    ctr.emplace(cipher_key, iv_fits ? ByteView(counter) : iv, crypto::AesCtr::Direction::kDecrypt);
  } catch (const InvalidInput&) {
    // Nothing can be decrypted; a bad tag is still the first thing to report.
    if (!tag_fits || !Verify(mac, encrypted, tag)) return false;
    throw;
  }
  // The cipher is ready, but a tag of the wrong length can never match, so the ciphertext is not
  // read at all.
  if (!tag_fits) return false;
  // Each chunk of ciphertext is copied once into a buffer that stays in the
  // first-level cache; the MAC and the cipher both read it there.
  std::array<std::uint8_t, kCopySize> copy;
  for (std::size_t done = 0; done < encrypted.size(); done += kCopySize) {
    const std::size_t size = std::min(kCopySize, encrypted.size() - done);
    const MutableByteView chunk = MutableByteView(copy).first(size);
    std::memcpy(chunk.data(), encrypted.data() + done, size);
    mac.Update(chunk);
    ctr->Update(chunk, out.subspan(done, size));
  }
  ctr->Finalize();
  // Decryption has already written plaintext to out, so a mismatch must wipe it before returning.
  if (!mac.Verify(tag)) {
    Wipe(out);
    return false;
  }
  return true;
}

bool OpenSection(const SectionKeys& keys, ByteView iv, ByteView encrypted, ByteView digest,
                 MutableByteView out) {
  return OpenSection(keys.cipher_key(), keys.mac_key(), iv, encrypted, digest, out);
}

}  // namespace vimzo::container
