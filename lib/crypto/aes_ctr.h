// AES in counter mode, NIST SP 800-38A: the 16-byte IV is the whole initial
// counter block, read as one big-endian 128-bit integer and incremented modulo
// 2^128 per block. Encryption and decryption are the same transform. Counter
// mode carries no integrity: callers authenticate the ciphertext themselves.
#ifndef VIMZO_LIB_CRYPTO_AES_CTR_H_
#define VIMZO_LIB_CRYPTO_AES_CTR_H_

#include <cstddef>

#include "lib/bytes.h"
#include "lib/crypto/ssl_ptr.h"

namespace vimzo::crypto {

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAesBlockBits = kAesBlockSize * 8;
inline constexpr std::size_t kAesCtrIvSize = kAesBlockSize;
inline constexpr std::size_t kAes256KeySize = 32;

class AesCtr {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  // Keys of 16, 24 or 32 bytes select AES-128/192/256. Throws InvalidInput
  // for any other key size or an IV that is not exactly 16 bytes.
  AesCtr(ByteView key, ByteView iv, Direction direction);

  // Transforms `in` into `out`, which must have the same size (it may alias
  // `in`). Safe to call repeatedly: the counter continues.
  void Update(ByteView in, MutableByteView out);

  // Counter mode buffers nothing, so this yields no bytes; it only checks that
  // the context ended cleanly.
  void Finalize();

 private:
  SslPtr<EVP_CIPHER_CTX> ctx_;
};

// One-shot transform: `data` under `key` with `iv` as initial counter block.
Bytes AesCtrTransform(ByteView key, ByteView iv, ByteView data);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_AES_CTR_H_
