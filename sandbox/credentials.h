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
#include <exception>
#include <functional>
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

// Uses of request ids that go to the store in one transaction: what a
// request whose id is among them waits for before it is acted on.
class StoredUses {
 public:
  // Blocks until their commit ended; throws its StoreError (StoreFull when
  // the database is full) when it failed.
  void Wait();
  // Runs `then` once their commit ended: at once when it has, otherwise on
  // the thread that committed them. Wait() then blocks no more.
  void Then(std::function<void()> then);
  // Whether their commit ended.
  bool done();

 private:
  friend class ReplayGuard;
  void Finish(std::exception_ptr failure);

  std::vector<RequestIdUse> uses_;  // filled under the guard's lock while open
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::vector<std::function<void()>> then_;
};

// Request ids seen within a period: a second use is a replay. Ids are kept
// by their digests and checked in memory, and each use goes to the store
// before its request may be acted on, so that a crash of the server cannot
// undo it; the next guard reads them back. A thread of the guard commits
// the uses, many in one transaction (group commit): a lone use at once,
// those admitted while a commit runs in the next, and while requests
// overlap, those of up to kGather. Their requests wait for it without
// holding a thread, so that no thread that serves requests waits for the
// disk. Those transactions also drop the uses forgotten in the store,
// every kPruneInterval of the requests' times. Only a database whose last run
// was an older server's, which added uses late, and that crashed may have
// lost uses: credentials dated before this guard's start may replay one of
// those, and MayReplayLostUse says so. One guard per store at a time.
class ReplayGuard {
 public:
  static constexpr Micros kPruneInterval = kMicrosPerSecond / 10;
  // While requests overlap (the last commit had more than one use, or more
  // came while it ran), a commit waits up to this long after its first use
  // for more, up to kGatherMost: one costs about as much for many uses as
  // for one. A lone request is committed at once.
  static constexpr std::chrono::microseconds kGather{1000};
  static constexpr std::size_t kGatherMost = 256;

  // `started`: the server's time when it starts.
  ReplayGuard(Store& store, Micros remember_for, Micros started);
  // Stop()s first.
  ~ReplayGuard();
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Null when `request_id` was admitted within the period before `now`.
  // Otherwise the uses its use goes to the store with. Should they fail to
  // get there, the request must not be acted on; its id stays used all the
  // same.
  std::shared_ptr<StoredUses> Admit(std::string_view request_id, Micros now);
  bool MayReplayLostUse(Micros credential_time) const {
    return uses_lost_ && credential_time < started_;
  }
  // Commits the uses admitted so far and stops committing: no StoredUses
  // callback runs after it. Admit must not be called after it.
  void Stop();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    RequestIdRing ids;
  };
  Shard& ShardOf(const RequestIdDigest& id);
  void CommitUntilStopped();

  Store& store_;
  Micros remember_for_;
  Micros started_;
  bool uses_lost_;
  std::array<Shard, kShards> shards_;

  std::mutex commit_mutex_;
  std::condition_variable admitted_;
  std::shared_ptr<StoredUses> open_ = std::make_shared<StoredUses>();
  bool stopping_ = false;
  std::chrono::steady_clock::time_point opened_;  // when the open uses got their first
  bool gather_ = false;
  Micros latest_ = 0;     // the latest time of a use admitted
  Micros pruned_at_ = 0;  // the latest time when the store was last pruned
  std::int64_t added_since_prune_ = 0;
  std::thread committer_;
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
  // With credentials that hold: the request may be acted on once these are
  // stored, its request id among them.
  std::shared_ptr<StoredUses> stored;
  bool ok() const { return status == 0; }
};

class CredentialVerifier {
 public:
  // `started`: the server's time when it starts.
  CredentialVerifier(Store& store, Micros window, Micros started)
      : store_(store), window_(window), replays_(store, 2 * window, started) {}

  // `authorization` is the whole "Authorization" header value.
  Verdict Verify(std::string_view authorization, std::string_view request_id, Micros now);
  // Stores the request ids admitted so far and stops (ReplayGuard::Stop).
  void Stop() { replays_.Stop(); }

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
