// One encrypted section of a container (ContainerSectionStruct): AES-CTR
// ciphertext, then HMAC-SHA384 over the ciphertext alone. Sealing runs the
// cipher and the MAC over the data in one pass of cache-sized chunks, writing
// straight into the caller's buffer. Opening also reads the ciphertext once:
// each chunk is copied into private memory, fed to the MAC and decrypted from
// there, so the plaintext is derived from exactly the bytes the MAC saw, even
// when the input changes meanwhile; it is kept only when the whole tag
// matches.
#ifndef VIMZO_LIB_CONTAINER_SECTION_H_
#define VIMZO_LIB_CONTAINER_SECTION_H_

#include <cstddef>

#include "lib/bytes.h"
#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/hmac_sha384.h"

namespace vimzo::container {

// The byte count of a section whose IV is `iv_size` bytes and whose plaintext
// is `plaintext_size` bytes: three length fields, IV, ciphertext, 48-byte tag.
std::size_t SealedSectionSize(std::size_t iv_size, std::size_t plaintext_size);

// The two keys of one container, set up once for any number of sections: the
// cipher key kept (not checked: AES refuses it per section, in order), the
// MAC keyed once. Immutable, so threads may share it.
class SectionKeys {
 public:
  SectionKeys(ByteView cipher_key, ByteView mac_key) : cipher_key_(cipher_key), mac_key_(mac_key) {}

  ByteView cipher_key() const { return cipher_key_.view(); }
  const crypto::HmacSha384Key& mac_key() const { return mac_key_; }

 private:
  SecretBytes cipher_key_;
  crypto::HmacSha384Key mac_key_;
};

// The sealing of one section, in the order of its steps: the cipher is set up
// from the key and IV first (and refuses them, with InvalidInput, before the
// MAC key is even looked up), then Seal runs the cipher and the MAC. `iv` must
// outlive the sealer; Seal is called once.
class SectionSealer {
 public:
  SectionSealer(ByteView cipher_key, ByteView iv);

  std::size_t SealedSize(std::size_t plaintext_size) const {
    return SealedSectionSize(iv_.size(), plaintext_size);
  }

  // Writes the section of `plaintext` into `out`, which must be exactly
  // SealedSize(plaintext.size()) bytes (else InvalidInput) and must not overlap
  // `plaintext`.
  void Seal(ByteView mac_key, ByteView plaintext, MutableByteView out);
  void Seal(const crypto::HmacSha384Key& mac_key, ByteView plaintext, MutableByteView out);

 private:
  void Seal(crypto::HmacSha384& mac, ByteView plaintext, MutableByteView out);

  ByteView iv_;
  crypto::AesCtr ctr_;
};

// Writes the section of `plaintext` into `out`, which must be exactly
// SealedSectionSize(iv.size(), plaintext.size()) bytes and must not overlap
// `plaintext`. Throws InvalidInput for a cipher key or IV that AES-CTR
// refuses (before anything is written) or an `out` of another size.
void SealSection(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext,
                 MutableByteView out);
void SealSection(const SectionKeys& keys, ByteView iv, ByteView plaintext, MutableByteView out);

// Whether `digest` is the HMAC-SHA384 tag of `encrypted`, compared in
// constant time; a digest of any other length never is.
[[nodiscard]] bool VerifySection(ByteView mac_key, ByteView encrypted, ByteView digest);
[[nodiscard]] bool VerifySection(const crypto::HmacSha384Key& mac_key, ByteView encrypted,
                                 ByteView digest);

// Verifies and decrypts `encrypted` into `out` (the same size, not
// overlapping it) in one pass. Returns false, with `out` wiped, when the tag
// does not match. A cipher key or IV that AES refuses is InvalidInput, but
// only once the tag has matched: a bad tag is reported first.
[[nodiscard]] bool OpenSection(ByteView cipher_key, const crypto::HmacSha384Key& mac_key,
                               ByteView iv, ByteView encrypted, ByteView digest,
                               MutableByteView out);
[[nodiscard]] bool OpenSection(const SectionKeys& keys, ByteView iv, ByteView encrypted,
                               ByteView digest, MutableByteView out);

}  // namespace vimzo::container

#endif  // VIMZO_LIB_CONTAINER_SECTION_H_
