// Verification of what a client proves: the login challenge and the signed
// HTTP Basic credentials of every later request. No sockets here.
#ifndef VIMZO_SANDBOX_CREDENTIALS_H_
#define VIMZO_SANDBOX_CREDENTIALS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/bytes.h"
#include "lib/crypto/ec_key.h"
#include "sandbox/clock.h"
#include "sandbox/store.h"

namespace vimzo::sandbox {

inline constexpr Micros kChallengeLifetime = 60 * kMicrosPerSecond;
inline constexpr Micros kDefaultCredentialWindow = 300 * kMicrosPerSecond;
inline constexpr std::size_t kMaxRequestIdSize = 128;

// Base64 in the standard alphabet with exact padding; nothing skipped.
std::optional<Bytes> StrictBase64Decode(std::string_view text);

// Canonical lower-case UUID text of `text`, or nullopt when it is no UUID.
std::optional<std::string> CanonicalUuid(std::string_view text);

// A fresh random session token (256 bits, hex) and the hash it is kept by.
std::string NewToken();
Bytes TokenHash(std::string_view token);

// The server's time texts handed out as login challenges. Each text is
// unique, accepted once, and only within a minute of being issued; the book
// forgets the oldest texts first when it is full, so flooding "time" cannot
// exhaust memory.
class ChallengeBook {
 public:
  explicit ChallengeBook(std::size_t capacity = 1 << 17) : capacity_(capacity) {}
  std::string Issue(Micros now);
  bool Redeem(const std::string& challenge, Micros now);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Micros> issued;
    std::deque<std::pair<Micros, std::string>> order;
  };
  Shard& ShardOf(const std::string& text);
  std::size_t capacity_;
  std::atomic<Micros> last_{0};
  std::array<Shard, kShards> shards_;
};

// Request ids seen within a period: a second use is a replay. The ids live
// in the store, so a request captured before a restart stays used after it.
// One request in kPruneEvery sweeps the next kPruneSweep ids and drops the
// forgotten ones: a pass over the whole table takes a quarter as many
// requests as it holds ids, so it holds few forgotten ones beside the live.
class ReplayGuard {
 public:
  static constexpr std::uint64_t kPruneEvery = 256;
  static constexpr std::int64_t kPruneSweep = 4 * kPruneEvery;

  ReplayGuard(Store& store, Micros remember_for) : store_(store), remember_for_(remember_for) {}
  // False when `request_id` was admitted within the period before `now`.
  bool Admit(std::string_view request_id, Micros now);

 private:
  Store& store_;
  Micros remember_for_;
  std::atomic<std::uint64_t> admissions_{0};
};

// Parsed public keys by PEM text, so that a request does not pay for
// decoding its key.
class KeyCache {
 public:
  std::shared_ptr<const crypto::EcPublicKey> Get(const std::string& pem);

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const crypto::EcPublicKey>> keys_;
};

struct Verdict {
  int status = 401;  // 0 when the credentials hold
  std::string error;
  std::string user_id;
  std::int64_t key_index = 0;
  bool ok() const { return status == 0; }
};

class CredentialVerifier {
 public:
  CredentialVerifier(Store& store, Micros window)
      : store_(store), window_(window), replays_(store, 2 * window) {}

  // `authorization` is the whole "Authorization" header value.
  Verdict Verify(std::string_view authorization, std::string_view request_id, Micros now);

  // Checks a login: the user's active signing key `key_index` signed the
  // challenge, which this server issued within the last minute.
  Verdict VerifyLogin(const std::string& user_id, std::int64_t key_index,
                      const std::string& challenge, std::string_view verification, Micros now,
                      ChallengeBook& challenges);

  KeyCache& keys() { return keys_; }

 private:
  Store& store_;
  Micros window_;
  ReplayGuard replays_;
  KeyCache keys_;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_CREDENTIALS_H_
