// The server's state in SQLite: users, their public keys, key files,
// session tokens (hashed), used request ids and the key-file event log.
// Every change is one transaction; one connection behind a mutex serves all
// worker threads, and for a file a second one adds the used request ids.
#ifndef VIMZO_SANDBOX_STORE_H_
#define VIMZO_SANDBOX_STORE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/bytes.h"
#include "lib/store/fd.h"
#include "sandbox/clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vimzo::sandbox {

inline constexpr char kSigningKeys[] = "signingKeys";
inline constexpr char kDerivationKeys[] = "derivationKeys";

// SQLite failed on its own (disk full, corrupt file); never the client's fault.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The change would take the database past what it may hold (its quota, or
// the disk is full): it was rolled back whole.
class StoreFull : public StoreError {
 public:
  using StoreError::StoreError;
};

// The pages a database may have, in bytes. Changes that add what clients
// keep (accounts, keys, key files) stop at seven eighths of them; the rest
// is kept for what reads, logins and deletes write (used request ids,
// tokens, fetch counts, their events), so that those go on working once the
// clients' share is full.
inline constexpr std::uint64_t kDefaultMaxDatabaseBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMinDatabaseBytes = std::uint64_t{1} << 20;

// The write-ahead log of a database file is checkpointed into it once it
// passes about this size, and cut back to it after, so that it stays within
// it plus one change.
inline constexpr std::int64_t kWalSizeLimit = std::int64_t{4} << 20;

// Keys of each kind an account may hold: its largest key list, 2,048 keys
// of both kinds, is about 700 KiB of JSON.
inline constexpr std::int64_t kMaxKeysPerKind = 1024;

struct KeyRecord {
  std::string key_type;
  std::int64_t index = 0;
  std::string pub_pem;
  bool active = true;
};

struct KeyAdd {
  enum class Outcome { kAdded, kNoUser, kFull } outcome = Outcome::kNoUser;
  std::int64_t index = 0;  // the key's, once added
};

struct TokenRecord {
  std::string user_id;
  std::int64_t key_index = 0;
  Micros expires = 0;
};

struct EventRecord {
  std::int64_t id = 0;
  std::string type;
  std::string action;
  std::optional<std::string> app_name;
  Micros date = 0;
};

// A request id as the server keeps it: the first 128 bits of its SHA-384,
// whatever the id's length. Among n ids two share a digest with a chance of
// about n^2 / 2^129 (1.5e-25 for ten million), and all that could do is refuse
// a fresh request as a replay.
struct RequestIdDigest {
  static constexpr std::size_t kSize = 16;
  static RequestIdDigest Of(std::string_view request_id);
  std::array<std::uint8_t, kSize> bytes{};
  bool operator==(const RequestIdDigest&) const = default;
};

struct RequestIdUse {
  RequestIdDigest id;
  Micros used = 0;
};

struct EventFilter {
  std::string type;
  std::int64_t start = 0;
  std::optional<std::string> container_id;
  std::optional<std::string> container_type;
  std::optional<std::string> action;
};

struct LockboxFetch {
  enum class Outcome { kFound, kAbsent, kLimited } outcome = Outcome::kAbsent;
  Bytes lockbox;
};

class Store {
 public:
  // Prepared statements by their SQL text.
  using Statements = std::unordered_map<const char*, sqlite3_stmt*>;

  // An empty path keeps everything in memory; a file is opened in WAL mode
  // by its resolved path, by one server at a time whatever the path it is
  // reached by (StoreError for a second one). A file with more than one
  // hard link is refused: SQLite names its log after the name it is given,
  // so a crash's log would be found under one name only. The database holds
  // at most `max_bytes` of pages (a multiple of its page size).
  explicit Store(const std::string& path, std::uint64_t max_bytes = kDefaultMaxDatabaseBytes);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers a user with key index 0 of each kind; returns the new id.
  std::string CreateUser(const std::string& signing_pem, const std::string& derivation_pem);
  bool UserExists(const std::string& user_id);
  // Removes the account, its keys, key file and tokens; writes "deleted".
  bool DeleteUser(const std::string& user_id, const std::optional<std::string>& app, Micros now);

  std::vector<KeyRecord> Keys(const std::string& user_id);
  std::optional<KeyRecord> Key(const std::string& user_id, const std::string& key_type,
                               std::int64_t index);
  // Adds the key at the next free index of that kind, unless the user is
  // gone or already holds kMaxKeysPerKind of that kind.
  KeyAdd AddKey(const std::string& user_id, const std::string& key_type,
                const std::string& pub_pem);

  // Stores or replaces the key file; a null reminder keeps the stored one.
  // True when the file is new. Writes "added" or "updated".
  bool PutLockbox(const std::string& user_id, ByteView lockbox,
                  const std::optional<std::string>& reminder, const std::optional<std::string>& app,
                  Micros now);
  // Counts every fetch of an account's file, found or not; past `limit`
  // within `window` the fetch is refused. An id of no account is absent and
  // counted nowhere, so the count keeps at most `limit` fetches per account.
  // A found file writes "accessed".
  LockboxFetch FetchLockbox(const std::string& user_id, const std::optional<std::string>& app,
                            Micros now, int limit, Micros window);
  std::optional<std::string> Reminder(const std::string& user_id);

  void PutToken(ByteView token_hash, const TokenRecord& token, Micros now);
  std::optional<TokenRecord> Token(ByteView token_hash);

  // The database file's resolved path; empty in memory.
  const std::string& path() const { return path_; }

  // Appends uses of request ids, in one transaction that first drops the
  // uses at or before `forget_before` among the `forget_at_most` added first;
  // returns how many went. Uses are added in about the order of their times,
  // so the forgotten ones come first and each prune stays short. The uses
  // are in the log when it returns: a crash of the process cannot lose them.
  std::int64_t AddRequestIds(const std::vector<RequestIdUse>& uses, Micros forget_before = 0,
                             std::int64_t forget_at_most = 0);
  // Calls `each` with every use kept, in the order they were added, under the
  // store's lock. Uses that an older server kept by their text move to their
  // digests first, once.
  void RequestIds(const std::function<void(const RequestIdUse&)>& each);

  // Marks the run of a replay guard as begun: one that adds each use before
  // the request that made it is acted on, so that a crash loses none. False
  // when the run before it was an older server's, which added uses up to a
  // tenth of a second late, and never ended: the uses of its last moments
  // are lost. That mark stays until a run ends.
  bool BeginGuardedRun();
  void EndGuardedRun();

  // Up to `limit` events of the user matching the filter, ids from
  // filter.start on, in increasing order; `has_more` tells whether more follow.
  std::vector<EventRecord> Events(const std::string& user_id, const EventFilter& filter,
                                  std::size_t limit, bool& has_more);

  // The SQLite VM steps the store's statements took so far: a measure of
  // their work that, unlike time, tests can compare between database sizes.
  std::int64_t Steps();

 private:
  void Exec(const char* sql);
  void AddEvent(const std::string& user_id, const char* action,
                const std::optional<std::string>& app, Micros now);

  std::mutex mutex_;
  // The database file, locked: two servers on one database would each take
  // the other's open uploads and unsaved request ids for a crash's.
  store::Fd lock_;
  std::string path_;
  sqlite3* db_ = nullptr;
  Statements statements_;
  // Uses of request ids go through a connection of their own (a file's
  // second one), so that their commits, one for every few credentialed
  // requests, hold up no read of the others: in WAL mode readers do not
  // wait for a writer.
  std::mutex ids_mutex_;
  sqlite3* ids_db_ = nullptr;
  Statements ids_statements_;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_STORE_H_
