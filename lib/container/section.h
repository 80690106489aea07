// One encrypted section of a container (ContainerSectionStruct): AES-CTR
// ciphertext, then HMAC-SHA384 over the ciphertext alone. Sealing runs the
// cipher and the MAC over the data in one pass of cache-sized chunks, writing
// straight into the caller's buffer; opening verifies the whole tag before a
// single byte is decrypted.
#ifndef VIMZO_LIB_CONTAINER_SECTION_H_
#define VIMZO_LIB_CONTAINER_SECTION_H_

#include <cstddef>

#include "lib/bytes.h"
#include "lib/crypto/aes_ctr.h"

namespace vimzo::container {

// The byte count of a section whose IV is `iv_size` bytes and whose plaintext
// is `plaintext_size` bytes: three length fields, IV, ciphertext, 48-byte tag.
std::size_t SealedSectionSize(std::size_t iv_size, std::size_t plaintext_size);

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

 private:
  ByteView iv_;
  crypto::AesCtr ctr_;
};

// Writes the section of `plaintext` into `out`, which must be exactly
// SealedSectionSize(iv.size(), plaintext.size()) bytes and must not overlap
// `plaintext`. Throws InvalidInput for a cipher key or IV that AES-CTR
// refuses (before anything is written) or an `out` of another size.
void SealSection(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext,
                 MutableByteView out);

// Whether `digest` is the HMAC-SHA384 tag of `encrypted` under `mac_key`,
// compared in constant time; a digest of any other length never is.
[[nodiscard]] bool VerifySection(ByteView mac_key, ByteView encrypted, ByteView digest);

// The AES-CTR plaintext of `encrypted` into `out` (the same size). Call it
// only after VerifySection has accepted the tag.
void DecryptSection(ByteView cipher_key, ByteView iv, ByteView encrypted, MutableByteView out);

}  // namespace vimzo::container

#endif  // VIMZO_LIB_CONTAINER_SECTION_H_
