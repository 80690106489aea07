// Verification of what a client proves: the login challenge and the signed
// HTTP Basic credentials of every later request. No sockets here.
#ifndef VIMZO_SANDBOX_CREDENTIALS_H_
#define VIMZO_SANDBOX_CREDENTIALS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Request ids remembered until a time each: a ring of them in the order they
// came, which forgets from its front, and an open-addressing index of ring
// positions by digest. About 24 bytes an id in the ring and 8 to 16 in the
// index (32 right after a burst is forgotten): at most 56 in all.
class RequestIdRing {
 public:
  RequestIdRing() { Reindex(); }

  // Forgets the ids at the front whose time came. An id kept later than the
  // ones behind it holds them until its own time.
  void Forget(Micros now);
  // False when `id` is remembered beyond `now`; otherwise remembers it until
  // `forget_at`.
  bool Add(const RequestIdDigest& id, Micros now, Micros forget_at);
  // Remembers `id` until `forget_at` or the later time it already has.
  void Restore(const RequestIdDigest& id, Micros forget_at);
  std::size_t size() const { return ring_.size(); }

 private:
  struct Entry {
    RequestIdDigest id;
    Micros forget_at;
  };
  // Index slots hold the low 31 bits of ring positions, which tell apart
  // the ids of any ring that fits in memory.
  static constexpr std::uint32_t kPositionMask = 0x7fff'ffff;
  static constexpr std::uint32_t kFree = 0xffff'ffff;
  static constexpr std::size_t kLeastSlots = 16;

  const Entry& At(std::uint32_t slot) const { return ring_[(slot - front_) & kPositionMask]; }
  // The slot that holds `id`, or the free one where it would go.
  std::size_t Find(const RequestIdDigest& id) const;
  // Appends a use of `id` and points `slot` (Find's) at it.
  void Append(std::size_t slot, const RequestIdDigest& id, Micros forget_at);
  void Erase(std::size_t slot);
  // Sizes the index for the ids held, so it stays between a quarter and half full.
  void Reindex();

  std::deque<Entry> ring_;
  std::uint32_t front_ = 0;  // the position of ring_.front()
  std::vector<std::uint32_t> index_;
};

// Request ids seen within a period: a second use is a replay. Ids are kept
// by their digests and checked in memory; a background thread adds their uses
// to the store every kWriteInterval in one transaction, and the rest when the
// guard goes, so no request waits for the disk, and the next guard reads them
// back: a request captured before a restart stays used after it. Should a
// guard end without adding them all (the server crashed), the next one cannot
// know the uses of its last moments, and credentials dated before its start
// may replay one of those: MayReplayLostUse says so. One guard per store at a
// time.
class ReplayGuard {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{100};

  // `started`: the server's time when it starts.
  ReplayGuard(Store& store, Micros remember_for, Micros started);
  ~ReplayGuard();
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // False when `request_id` was admitted within the period before `now`.
  bool Admit(std::string_view request_id, Micros now);
  bool MayReplayLostUse(Micros credential_time) const {
    return uses_lost_ && credential_time < started_;
  }
  // Adds the uses admitted since the last call to the store and prunes the
  // forgotten ones there. Should the store fail (StoreError), the uses not
  // yet forgotten are kept for the next call.
  void Write();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    RequestIdRing ids;
  };
  Shard& ShardOf(const RequestIdDigest& id);
  void WriteEvery();

  Store& store_;
  Micros remember_for_;
  Micros started_;
  bool uses_lost_;
  std::array<Shard, kShards> shards_;
  std::atomic<Micros> latest_{0};
  std::mutex pending_mutex_;
  std::vector<RequestIdUse> pending_;
  std::mutex write_mutex_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread writer_;
};

// Parsed public keys by their PEM text, so that a request does not pay for
// decoding its key. When full, the cache drops the key used least recently,
// one at a time. An entry costs about 2.7 KiB (the parsed key, its text and
// the bookkeeping), so the default capacity holds the keys of 16384 signers
// in about 44 MiB; a miss costs a parse, a twentieth of a verification.
class KeyCache {
 public:
  static constexpr std::size_t kCapacity = 16384;

  explicit KeyCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  // Throws InvalidInput when `pem` is no usable public key.
  std::shared_ptr<const crypto::EcPublicKey> Get(const std::string& pem);

 private:
  struct Entry {
    std::string pem;
    std::shared_ptr<const crypto::EcPublicKey> key;
  };
  std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> recent_;  // the most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> keys_;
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
  // `started`: the server's time when it starts.
  CredentialVerifier(Store& store, Micros window, Micros started)
      : store_(store), window_(window), replays_(store, 2 * window, started) {}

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
