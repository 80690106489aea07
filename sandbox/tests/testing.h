// Shared pieces of the sandbox tests: a settable clock, a user with real
// keys, and credentials built exactly as the library's session builds them.
#ifndef VIMZO_SANDBOX_TESTS_TESTING_H_
#define VIMZO_SANDBOX_TESTS_TESTING_H_

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "lib/codec/base64.h"
#include "lib/crypto/ec_key.h"
#include "sandbox/clock.h"
#include "sandbox/store.h"

namespace vimzo::sandbox::testing {

// 2026-12-12T17:00:00Z
inline constexpr Micros kNoon = 1797094800LL * kMicrosPerSecond;

class FixedClock : public Clock {
 public:
  Micros Now() const override { return now; }
  Micros now = kNoon;
};

struct TestUser {
  std::string id;
  crypto::EcPrivateKey signing = crypto::EcPrivateKey::Generate(crypto::kP384GroupName);
  crypto::EcPrivateKey derivation = crypto::EcPrivateKey::Generate(crypto::kP384GroupName);

  static TestUser Register(Store& store) {
    TestUser user;
    user.id =
        store.CreateUser(user.signing.PublicKey().ToPem(), user.derivation.PublicKey().ToPem());
    return user;
  }
};

inline std::string B64(std::string_view text) { return codec::Base64Encode(AsBytes(text)); }

// The "Authorization" header value for `token`, a credential time text and
// a request id, signed by `key`.
inline std::string BasicCredentials(const crypto::EcPrivateKey& key, const std::string& token,
                                    const std::string& time_text, const std::string& request_id) {
  const std::string user = token + "," + B64(time_text);
  const std::string signature = codec::Base64Encode(key.SignSha384(AsBytes(user + request_id)));
  return "Basic " + B64(user + ":" + signature);
}

// Runs `sql` on the database file at `path` behind its store's back.
inline void ExecSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = "cannot open";
  } else {
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error(path + ": " + error);
}

// The credential time as the session writes it: no fraction when the
// microseconds are 0.
inline std::string SessionTime(Micros t) {
  std::string text = FormatTime(t);
  if (t % kMicrosPerSecond == 0) text.erase(19, 7);
  return text;
}

}  // namespace vimzo::sandbox::testing

#endif  // VIMZO_SANDBOX_TESTS_TESTING_H_
