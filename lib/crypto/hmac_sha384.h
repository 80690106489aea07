// HMAC-SHA384 (RFC 2104 over SHA-384, RFC 4231 test cases). Keys up to the
// 128-byte block size are zero-padded; longer keys are hashed first.
#ifndef VIMZO_LIB_CRYPTO_HMAC_SHA384_H_
#define VIMZO_LIB_CRYPTO_HMAC_SHA384_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/bytes.h"
#include "lib/crypto/ssl_ptr.h"

namespace vimzo::crypto {

inline constexpr std::size_t kSha384DigestSize = 48;
inline constexpr std::size_t kSha384BlockSize = 128;
inline constexpr std::size_t kHmacSha384TagSize = kSha384DigestSize;

using Sha384Digest = std::array<std::uint8_t, kSha384DigestSize>;

// A key set up once (its padded blocks hashed), from which computations
// start without keying again. Immutable once made, so several threads may
// start computations from one key at the same time.
class HmacSha384Key {
 public:
  explicit HmacSha384Key(ByteView key);

 private:
  friend class HmacSha384;
  SslPtr<EVP_MAC_CTX> ctx_;
};

// One HMAC computation: Update any number of times, then Finalize or Verify
// once; any call after that throws InvalidInput. Not thread-safe; make one
// per computation.
class HmacSha384 {
 public:
  explicit HmacSha384(ByteView key);
  // Starts from a key already set up: cheaper than keying anew.
  explicit HmacSha384(const HmacSha384Key& key);

  void Update(ByteView data);
  Sha384Digest Finalize();
  // Computes the tag and compares it with `tag` in constant time; a tag of any
  // other length never matches.
  [[nodiscard]] bool Verify(ByteView tag);

 private:
  SslPtr<EVP_MAC_CTX> ctx_;
  bool finalized_ = false;
};

Sha384Digest HmacSha384Tag(ByteView key, ByteView data);

// Constant-time equality for MACs: the length is public, the content is not.
[[nodiscard]] bool ConstantTimeEquals(ByteView a, ByteView b);

}  // namespace vimzo::crypto

#endif  // VIMZO_LIB_CRYPTO_HMAC_SHA384_H_
