#include "sandbox/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lib/crypto/digest.h"
#include "lib/crypto/random.h"

namespace vimzo::sandbox {
namespace {

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS keys (
  user_id TEXT NOT NULL, key_type TEXT NOT NULL, idx INTEGER NOT NULL,
  pub_pem TEXT NOT NULL, active INTEGER NOT NULL,
  PRIMARY KEY (user_id, key_type, idx));
CREATE TABLE IF NOT EXISTS lockboxes (
  user_id TEXT PRIMARY KEY, data BLOB NOT NULL, reminder TEXT, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  hash BLOB PRIMARY KEY, user_id TEXT NOT NULL, key_index INTEGER NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens (user_id);
CREATE INDEX IF NOT EXISTS tokens_by_expiry ON tokens (expires);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, type TEXT NOT NULL,
  action TEXT NOT NULL, app_name TEXT, date INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_user ON events (user_id, id);
CREATE INDEX IF NOT EXISTS events_by_action ON events (user_id, action, id);
CREATE TABLE IF NOT EXISTS lockbox_fetches (user_id TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS fetches_by_user ON lockbox_fetches (user_id, at);
CREATE INDEX IF NOT EXISTS fetches_by_time ON lockbox_fetches (at);
CREATE TABLE IF NOT EXISTS request_id_digests (digest BLOB NOT NULL, used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS guarded_runs (
  one INTEGER PRIMARY KEY CHECK (one = 1), running INTEGER NOT NULL);
)";

// SQLITE_FULL is the database at the pages it may have, or the disk full.
[[noreturn]] void Fail(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) throw StoreFull(sqlite3_errmsg(db));
  throw StoreError(sqlite3_errmsg(db));
}

// One use of a prepared statement. Statements are prepared once per text
// and kept (the store's mutex serialises their use); each use resets its own.
class Stmt {
 public:
  Stmt(sqlite3* db, Store::Statements& cache, const char* sql) : db_(db) {
    auto& cached = cache[sql];
    if (cached == nullptr) {
      const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr);
      if (rc != SQLITE_OK) Fail(db, rc);
    }
    stmt_ = cached;
  }
  ~Stmt() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, const std::string& text) {
    Check(
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Bind(int i, const std::optional<std::string>& text) {
    if (!text) {
      Check(sqlite3_bind_null(stmt_, i));
      return *this;
    }
    return Bind(i, *text);
  }
  Stmt& Bind(int i, std::int64_t value) {
    Check(sqlite3_bind_int64(stmt_, i, value));
    return *this;
  }
  Stmt& Bind(int i, ByteView blob) {
    // A null pointer would bind NULL; empty bytes stay an empty blob.
    static constexpr std::uint8_t kNone = 0;
    Check(sqlite3_bind_blob64(stmt_, i, blob.empty() ? &kNone : blob.data(), blob.size(),
                              SQLITE_TRANSIENT));
    return *this;
  }

  // True while rows come.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, rc);
  }
  void Run() {
    while (Step()) {
    }
  }

  std::string Text(int col) {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::optional<std::string> OptText(int col) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return Text(col);
  }
  std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  Bytes Blob(int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, col)) : Bytes();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The value of a pragma that reads one number. Plain pragmas, prepared
// each time, cost less than one statement of their table-valued forms.
std::int64_t Pragma(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::int64_t value = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) Fail(db, rc);
  return value;
}

// What a transaction may take of the database's pages. One that adds what
// clients keep is refused when it leaves more pages in use (the file's,
// less the free ones that changes take first) than the quota, seven eighths
// of the pages the database may have (max_page_count); the rest is the
// reserve of the others, which only max_page_count bounds.
enum class Space { kQuota, kReserve };

// Commits when Commit() ran, rolls back otherwise (an exception midway).
class Transaction {
 public:
  explicit Transaction(sqlite3* db, Space space = Space::kQuota) : db_(db), space_(space) {
    Exec("BEGIN IMMEDIATE");
  }
  // The change gives back as much as it takes: it may use the reserve.
  void TakeFromReserve() { space_ = Space::kReserve; }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Ends first every statement still stepping, such as a SELECT that gave
  // its one row: its read would outlive the commit and hold the log's end,
  // so the checkpoint after the commit could never reach it and the log
  // would grow without end.
  void Commit() {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db_, stmt)) {
      if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
    }
    if (space_ == Space::kQuota) {
      const std::int64_t allowed = Pragma(db_, "PRAGMA max_page_count");
      if (Pragma(db_, "PRAGMA page_count") - Pragma(db_, "PRAGMA freelist_count") >
          allowed - allowed / 8) {
        throw StoreFull("database quota reached");
      }
    }
    Exec("COMMIT");
    done_ = true;
  }

 private:
  void Exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(db_, rc);
  }
  sqlite3* db_;
  Space space_;
  bool done_ = false;
};

std::string NewUuid() {
  Bytes b = crypto::RandomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

constexpr char kKeysFile[] = "keysFile";

// Pages of the log after which a commit checkpoints it (SQLite's default
// page size is 4 KiB).
constexpr std::int64_t kWalCheckpointPages = kWalSizeLimit / 4096;

// Busy waits are for another connection of this server, whose transactions
// take tens of microseconds, or for a writer from outside: SQLite's own
// handler would sleep whole milliseconds. About five seconds in all.
int WaitBriefly(void*, int tries) {
  constexpr int kTries = 5000;
  if (tries >= kTries) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(10 << std::min(tries, 6)));
  return 1;
}

sqlite3* Open(const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + name + ": " + message);
  }
  return db;
}

void ExecOn(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc);
}

// What SQLite keeps per connection: the log's bounds, the busy wait and
// the most pages the database may have (never below those it has).
void Configure(sqlite3* db, bool file, std::uint64_t max_bytes) {
  sqlite3_busy_handler(db, WaitBriefly, nullptr);
  if (file) ExecOn(db, "PRAGMA journal_mode=WAL");
  ExecOn(db, "PRAGMA synchronous=NORMAL");
  sqlite3_wal_autocheckpoint(db, static_cast<int>(kWalCheckpointPages));
  ExecOn(db, "PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit));
  const std::int64_t page_size = Pragma(db, "PRAGMA page_size");
  ExecOn(db, "PRAGMA max_page_count=" +
                 std::to_string(max_bytes / static_cast<std::uint64_t>(
                                                std::max<std::int64_t>(page_size, 512))));
}

bool AccountExists(sqlite3* db, Store::Statements& statements, const std::string& user_id) {
  Stmt s(db, statements, "SELECT 1 FROM users WHERE id = ?");
  s.Bind(1, user_id);
  return s.Step();
}

}  // namespace

Store::Store(const std::string& path, std::uint64_t max_bytes) {
  if (!path.empty()) {
    // The lock is on the file itself, so every path to it (a symbolic or
    // hard link) meets it. SQLite's own locks are POSIX record locks, which
    // flock(2) leaves alone; this descriptor stays open until SQLite has
    // closed the file, as closing it earlier would drop SQLite's locks.
    lock_ = store::Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_) throw StoreError("cannot open " + path + ": " + std::strerror(errno));
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      throw StoreError("cannot open " + path + ": another vimzo-sandbox is using it");
    }
    struct stat locked;
    if (fstat(lock_.get(), &locked) != 0) {
      throw StoreError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (locked.st_nlink > 1) {
      throw StoreError(path + " has " + std::to_string(locked.st_nlink) +
                       " hard links; start the sandbox on one name");
    }
    // SQLite names the log and the shared memory after the path it opens,
    // and the object directory is named after it too: one path for every
    // way to the file. It must still lead to the file locked.
    char* resolved = realpath(path.c_str(), nullptr);
    struct stat named;
    if (resolved != nullptr) path_ = resolved;
    std::free(resolved);
    if (path_.empty() || stat(path_.c_str(), &named) != 0 || named.st_dev != locked.st_dev ||
        named.st_ino != locked.st_ino) {
      throw StoreError("cannot open " + path + ": it moved while being opened");
    }
  }
  const std::string name = path_.empty() ? ":memory:" : path_;
  db_ = Open(name);
  try {
    Configure(db_, !path_.empty(), max_bytes);
    Exec(kSchema);
    // A database in memory is one connection's.
    ids_db_ = path_.empty() ? db_ : Open(name);
    if (ids_db_ != db_) Configure(ids_db_, true, max_bytes);
  } catch (...) {
    if (ids_db_ != db_) sqlite3_close(ids_db_);
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  for (auto& [sql, stmt] : ids_statements_) sqlite3_finalize(stmt);
  if (ids_db_ != db_) sqlite3_close(ids_db_);
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Store::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(db_, rc);
}

void Store::AddEvent(const std::string& user_id, const char* action,
                     const std::optional<std::string>& app, Micros now) {
  Stmt(db_, statements_,
       "INSERT INTO events (user_id, type, action, app_name, date) VALUES (?, ?, ?, ?, ?)")
      .Bind(1, user_id)
      .Bind(2, std::string(kKeysFile))
      .Bind(3, std::string(action))
      .Bind(4, app)
      .Bind(5, now)
      .Run();
}

std::string Store::CreateUser(const std::string& signing_pem, const std::string& derivation_pem) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  const std::string id = NewUuid();
  Stmt(db_, statements_, "INSERT INTO users (id, created) VALUES (?, 0)").Bind(1, id).Run();
  for (const auto& [type, pem] :
       {std::pair{kSigningKeys, &signing_pem}, std::pair{kDerivationKeys, &derivation_pem}}) {
    Stmt(db_, statements_,
         "INSERT INTO keys (user_id, key_type, idx, pub_pem, active) VALUES (?, ?, 0, ?, 1)")
        .Bind(1, id)
        .Bind(2, std::string(type))
        .Bind(3, *pem)
        .Run();
  }
  tx.Commit();
  return id;
}

bool Store::UserExists(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  return AccountExists(db_, statements_, user_id);
}

bool Store::DeleteUser(const std::string& user_id, const std::optional<std::string>& app,
                       Micros now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_, Space::kReserve);
  if (!AccountExists(db_, statements_, user_id)) return false;
  for (const char* sql :
       {"DELETE FROM users WHERE id = ?", "DELETE FROM keys WHERE user_id = ?",
        "DELETE FROM lockboxes WHERE user_id = ?", "DELETE FROM tokens WHERE user_id = ?",
        "DELETE FROM lockbox_fetches WHERE user_id = ?"}) {
    Stmt(db_, statements_, sql).Bind(1, user_id).Run();
  }
  AddEvent(user_id, "deleted", app, now);
  tx.Commit();
  return true;
}

std::vector<KeyRecord> Store::Keys(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, statements_,
         "SELECT key_type, idx, pub_pem, active FROM keys WHERE user_id = ? "
         "ORDER BY key_type = 'derivationKeys', idx");
  s.Bind(1, user_id);
  std::vector<KeyRecord> keys;
  while (s.Step()) keys.push_back({s.Text(0), s.Int(1), s.Text(2), s.Int(3) != 0});
  return keys;
}

std::optional<KeyRecord> Store::Key(const std::string& user_id, const std::string& key_type,
                                    std::int64_t index) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, statements_,
         "SELECT pub_pem, active FROM keys WHERE user_id = ? AND key_type = ? AND idx = ?");
  s.Bind(1, user_id).Bind(2, key_type).Bind(3, index);
  if (!s.Step()) return std::nullopt;
  return KeyRecord{key_type, index, s.Text(0), s.Int(1) != 0};
}

KeyAdd Store::AddKey(const std::string& user_id, const std::string& key_type,
                     const std::string& pub_pem) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  KeyAdd added;
  if (!AccountExists(db_, statements_, user_id)) return added;
  Stmt next(db_, statements_,
            "SELECT COUNT(*), COALESCE(MAX(idx) + 1, 0) FROM keys "
            "WHERE user_id = ? AND key_type = ?");
  next.Bind(1, user_id).Bind(2, key_type);
  next.Step();
  if (next.Int(0) >= kMaxKeysPerKind) {
    added.outcome = KeyAdd::Outcome::kFull;
    return added;
  }
  added.index = next.Int(1);
  Stmt(db_, statements_,
       "INSERT INTO keys (user_id, key_type, idx, pub_pem, active) VALUES (?, ?, ?, ?, 1)")
      .Bind(1, user_id)
      .Bind(2, key_type)
      .Bind(3, added.index)
      .Bind(4, pub_pem)
      .Run();
  tx.Commit();
  added.outcome = KeyAdd::Outcome::kAdded;
  return added;
}

bool Store::PutLockbox(const std::string& user_id, ByteView lockbox,
                       const std::optional<std::string>& reminder,
                       const std::optional<std::string>& app, Micros now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Stmt find(db_, statements_, "SELECT length(data) FROM lockboxes WHERE user_id = ?");
  find.Bind(1, user_id);
  const bool created = !find.Step();
  if (!created && static_cast<std::int64_t>(lockbox.size()) <= find.Int(0)) {
    tx.TakeFromReserve();
  }
  if (created) {
    Stmt(db_, statements_,
         "INSERT INTO lockboxes (user_id, data, reminder, updated) VALUES (?, ?, ?, ?)")
        .Bind(1, user_id)
        .Bind(2, lockbox)
        .Bind(3, reminder)
        .Bind(4, now)
        .Run();
  } else {
    Stmt(db_, statements_,
         "UPDATE lockboxes SET data = ?, reminder = COALESCE(?, reminder), updated = ? "
         "WHERE user_id = ?")
        .Bind(1, lockbox)
        .Bind(2, reminder)
        .Bind(3, now)
        .Bind(4, user_id)
        .Run();
  }
  AddEvent(user_id, created ? "added" : "updated", app, now);
  tx.Commit();
  return created;
}

LockboxFetch Store::FetchLockbox(const std::string& user_id, const std::optional<std::string>& app,
                                 Micros now, int limit, Micros window) {
  std::lock_guard lock(mutex_);
  LockboxFetch fetch;
  // Only an account's fetches are counted: an id of none has no file to
  // guard, and keeping its fetches would let made-up ids fill the disk.
  if (!AccountExists(db_, statements_, user_id)) return fetch;
  Transaction tx(db_, Space::kReserve);
  Stmt(db_, statements_, "DELETE FROM lockbox_fetches WHERE at <= ?").Bind(1, now - window).Run();
  Stmt count(db_, statements_, "SELECT COUNT(*) FROM lockbox_fetches WHERE user_id = ?");
  count.Bind(1, user_id);
  count.Step();
  if (count.Int(0) >= limit) {
    fetch.outcome = LockboxFetch::Outcome::kLimited;
  } else {
    Stmt(db_, statements_, "INSERT INTO lockbox_fetches (user_id, at) VALUES (?, ?)")
        .Bind(1, user_id)
        .Bind(2, now)
        .Run();
    Stmt find(db_, statements_, "SELECT data FROM lockboxes WHERE user_id = ?");
    find.Bind(1, user_id);
    if (find.Step()) {
      fetch.outcome = LockboxFetch::Outcome::kFound;
      fetch.lockbox = find.Blob(0);
      AddEvent(user_id, "accessed", app, now);
    }
  }
  tx.Commit();
  return fetch;
}

std::optional<std::string> Store::Reminder(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, statements_, "SELECT reminder FROM lockboxes WHERE user_id = ?");
  s.Bind(1, user_id);
  if (!s.Step()) return std::nullopt;
  return s.OptText(0);
}

void Store::PutToken(ByteView token_hash, const TokenRecord& token, Micros now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_, Space::kReserve);
  Stmt(db_, statements_, "DELETE FROM tokens WHERE expires <= ?").Bind(1, now).Run();
  Stmt(db_, statements_,
       "INSERT INTO tokens (hash, user_id, key_index, expires) VALUES (?, ?, ?, ?)")
      .Bind(1, token_hash)
      .Bind(2, token.user_id)
      .Bind(3, token.key_index)
      .Bind(4, token.expires)
      .Run();
  tx.Commit();
}

std::optional<TokenRecord> Store::Token(ByteView token_hash) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, statements_, "SELECT user_id, key_index, expires FROM tokens WHERE hash = ?");
  s.Bind(1, token_hash);
  if (!s.Step()) return std::nullopt;
  return TokenRecord{s.Text(0), s.Int(1), s.Int(2)};
}

namespace {

void AddRequestIdUse(sqlite3* db, Store::Statements& statements, const RequestIdDigest& id,
                     Micros used) {
  Stmt(db, statements, "INSERT INTO request_id_digests (digest, used) VALUES (?, ?)")
      .Bind(1, ByteView(id.bytes))
      .Bind(2, used)
      .Run();
}

std::int64_t ForgetRequestIdUses(sqlite3* db, Store::Statements& statements, Micros forget_before,
                                 std::int64_t at_most) {
  Stmt(db, statements,
       "DELETE FROM request_id_digests WHERE rowid IN "
       "(SELECT rowid FROM request_id_digests ORDER BY rowid LIMIT ?) AND used <= ?")
      .Bind(1, at_most)
      .Bind(2, forget_before)
      .Run();
  return sqlite3_changes(db);
}

// guarded_runs.running: how the last run of a replay guard went.
constexpr std::int64_t kRunEnded = 0;
// Begun by an older server, which added uses up to a tenth of a second late.
constexpr std::int64_t kRunAddingLate = 1;
// Begun by one that adds each use before its request is acted on.
constexpr std::int64_t kRunAddingFirst = 2;

}  // namespace

RequestIdDigest RequestIdDigest::Of(std::string_view request_id) {
  const crypto::Sha384Digest full = crypto::Sha384(AsBytes(request_id));
  RequestIdDigest digest;
  std::copy_n(full.begin(), kSize, digest.bytes.begin());
  return digest;
}

std::int64_t Store::AddRequestIds(const std::vector<RequestIdUse>& uses, Micros forget_before,
                                  std::int64_t forget_at_most) {
  const bool own = ids_db_ != db_;
  std::lock_guard lock(own ? ids_mutex_ : mutex_);
  Statements& statements = own ? ids_statements_ : statements_;
  // Forgotten first, so that the new uses take the pages they leave.
  Transaction tx(ids_db_, Space::kReserve);
  const std::int64_t forgotten =
      forget_at_most > 0 ? ForgetRequestIdUses(ids_db_, statements, forget_before, forget_at_most)
                         : 0;
  for (const RequestIdUse& use : uses) AddRequestIdUse(ids_db_, statements, use.id, use.used);
  tx.Commit();
  return forgotten;
}

void Store::RequestIds(const std::function<void(const RequestIdUse&)>& each) {
  std::lock_guard lock(mutex_);
  // Servers before this one kept each id's text in "request_ids".
  bool text_kept = false;
  {
    Stmt find(db_, statements_,
              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'request_ids'");
    text_kept = find.Step();
  }
  if (text_kept) {
    Transaction tx(db_, Space::kReserve);
    {
      Stmt read(db_, statements_, "SELECT id, used FROM request_ids ORDER BY rowid");
      while (read.Step()) {
        const Bytes id = read.Blob(0);
        AddRequestIdUse(db_, statements_, RequestIdDigest::Of(AsChars(id)), read.Int(1));
      }
    }
    Exec("DROP TABLE request_ids");
    tx.Commit();
  }
  Stmt s(db_, statements_, "SELECT digest, used FROM request_id_digests ORDER BY rowid");
  RequestIdUse use;
  while (s.Step()) {
    const Bytes digest = s.Blob(0);
    if (digest.size() != RequestIdDigest::kSize) continue;  // not written by us
    std::copy(digest.begin(), digest.end(), use.id.bytes.begin());
    use.used = s.Int(1);
    each(use);
  }
}

bool Store::BeginGuardedRun() {
  std::lock_guard lock(mutex_);
  Transaction tx(db_, Space::kReserve);
  bool lost = false;
  {
    Stmt find(db_, statements_, "SELECT running FROM guarded_runs");
    lost = find.Step() && find.Int(0) == kRunAddingLate;
  }
  if (!lost) {
    Stmt(db_, statements_, "INSERT OR REPLACE INTO guarded_runs (one, running) VALUES (1, ?)")
        .Bind(1, kRunAddingFirst)
        .Run();
  }
  tx.Commit();
  return !lost;
}

void Store::EndGuardedRun() {
  std::lock_guard lock(mutex_);
  Stmt(db_, statements_, "UPDATE guarded_runs SET running = ?").Bind(1, kRunEnded).Run();
}

std::vector<EventRecord> Store::Events(const std::string& user_id, const EventFilter& filter,
                                       std::size_t limit, bool& has_more) {
  std::lock_guard lock(mutex_);
  // Key-file events carry no container, so a container filter matches none.
  std::vector<EventRecord> events;
  has_more = false;
  if (filter.type != kKeysFile || filter.container_id || filter.container_type) return events;
  // One text per shape, each walking its own index from `start`, so that a
  // page reads about the rows it returns however rare its matches are.
  Stmt s(db_, statements_,
         filter.action ? "SELECT id, type, action, app_name, date FROM events "
                         "WHERE user_id = ?1 AND type = ?2 AND id >= ?3 AND action = ?4 "
                         "ORDER BY id LIMIT ?5"
                       : "SELECT id, type, action, app_name, date FROM events "
                         "WHERE user_id = ?1 AND type = ?2 AND id >= ?3 ORDER BY id LIMIT ?5");
  s.Bind(1, user_id)
      .Bind(2, filter.type)
      .Bind(3, filter.start)
      .Bind(4, filter.action)
      .Bind(5, static_cast<std::int64_t>(limit) + 1);
  while (s.Step()) {
    if (events.size() == limit) {
      has_more = true;
      break;
    }
    events.push_back({s.Int(0), s.Text(1), s.Text(2), s.OptText(3), s.Int(4)});
  }
  return events;
}

std::int64_t Store::Steps() {
  std::lock_guard lock(mutex_);
  std::int64_t steps = 0;
  for (const auto& [sql, stmt] : statements_) {
    steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  }
  return steps;
}

}  // namespace vimzo::sandbox
