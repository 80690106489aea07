/*
 * Tests the credential checks of the sandbox server and the pieces behind them. CredentialVerifier
 * reads Basic credentials made of a token, a time text and a signature over the request id, and
 * checks them against tokens and users in a Store. ReplayGuard admits each request id once and
 * writes its uses to the store, where later runs read them back. RequestIdRing, KeyCache and
 * ChallengeBook are tested on their own. CredentialsTest works on one store with two registered
 * users. RestartTest reopens one database file in a temporary directory to play server runs one
 * after another, including runs that crashed.
 */
#include "sandbox/credentials.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "sandbox/tests/testing.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::sandbox {
namespace {

using testing::B64;
using testing::BasicCredentials;
using testing::kNoon;
using testing::SessionTime;
using testing::TestUser;

// Freshness window for credential times: the table test accepts a time 240 s behind and refuses
// one 360 s behind or ahead. The restart tests show request ids stay used for twice this span, 600
// s.
constexpr Micros kWindow = 300 * kMicrosPerSecond;
// Lifetime of the fixtures' tokens, which expire an hour after kNoon.
constexpr Micros kHour = 3600 * kMicrosPerSecond;

// Collects every use the store holds, in the order RequestIds visits them. The steady-stream test
// reads front() as the oldest use and back() as the newest, so it depends on that order.
std::vector<RequestIdUse> Kept(Store& store) {
  std::vector<RequestIdUse> uses;
  store.RequestIds([&](const RequestIdUse& use) { uses.push_back(use); });
  return uses;
}

// Registers two users and gives each a token that expires an hour after kNoon. Tests sign with one
// user's key and present the other's token to check that the two are bound together.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = TestUser::Register(store_);
    bob_ = TestUser::Register(store_);
    store_.PutToken(TokenHash(kAliceToken), {alice_.id, 0, kNoon + kHour}, kNoon);
    store_.PutToken(TokenHash(kBobToken), {bob_.id, 0, kNoon + kHour}, kNoon);
  }

  static constexpr char kAliceToken[] = "alice-token";
  static constexpr char kBobToken[] = "bob-token";
  // Declared before verifier_ because members are built in declaration order and verifier_ holds
  // this store. The users and tokens are added in SetUp, after the verifier already exists.
  Store store_{""};
  TestUser alice_, bob_;
  CredentialVerifier verifier_{store_, kWindow, kNoon};
};

// Each case builds its header from the request id it will be verified with. Accepted cases must
// resolve to Alice. Refused ones must give 401 with a non-empty error.
TEST_F(CredentialsTest, AcceptsOnlySignedFreshCredentialsOfAKnownToken) {
  const std::string now_text = SessionTime(kNoon);
  // Binds a time text and returns a header builder that signs as Alice, with her token, over
  // whatever request id it is given.
  const auto alice = [&](const std::string& time_text) {
    return [this, time_text](const std::string& id) {
      return BasicCredentials(alice_.signing, kAliceToken, time_text, id);
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> header;
    bool accepted = false;
    std::optional<std::string> request_id = std::nullopt;  // else one of its own
  };
  // The lower-case and Bearer cases replace the first five characters, "Basic", of a valid header.
  // The offset case must name a moment within the window around kNoon, since it is accepted.
  const Case cases[] = {
      {"valid", alice(now_text), true},
      {"time with a fraction, four minutes behind", alice(SessionTime(kNoon - 240'000'123)), true},
      {"time with an offset other than UTC", alice("2026-12-12T18:01:00+01:00"), true},
      {"scheme in lower case",
       [&](const std::string& id) { return "basic" + alice(now_text)(id).substr(5); }, true},
      {"time six minutes behind", alice(SessionTime(kNoon - 360'000'000))},
      {"time six minutes ahead", alice(SessionTime(kNoon + 360'000'000))},
      {"unknown token",
       [&](const std::string& id) {
         return BasicCredentials(alice_.signing, "guessed", now_text, id);
       }},
      {"signed by another user's key",
       [&](const std::string& id) {
         return BasicCredentials(bob_.signing, kAliceToken, now_text, id);
       }},
      {"signed by the user's derivation key",
       [&](const std::string& id) {
         return BasicCredentials(alice_.derivation, kAliceToken, now_text, id);
       }},
      {"signature over another request id",
       [&](const std::string&) {
         return BasicCredentials(alice_.signing, kAliceToken, now_text, "x");
       }},
      {"request id missing", alice(now_text), false, ""},
      {"request id too long", alice(now_text), false, std::string(200, 'r')},
      {"no credentials", [](const std::string&) { return std::string(); }},
      {"another scheme",
       [&](const std::string& id) { return "Bearer" + alice(now_text)(id).substr(5); }},
      {"not base64", [](const std::string&) { return std::string("Basic !!!!"); }},
      {"no colon", [](const std::string&) { return "Basic " + B64("alice-token,x"); }},
      {"no comma", [](const std::string&) { return "Basic " + B64("alice-token:sig"); }},
      {"time not base64",
       [](const std::string&) { return "Basic " + B64("alice-token,@@@@:" + B64("s")); }},
      {"time not a date-time", alice("yesterday")},
      {"time without seconds", alice("2026-12-12T17:00+00:00")},
      {"signature not DER",
       [&](const std::string&) {
         return "Basic " + B64(std::string(kAliceToken) + "," + B64(now_text) + ":" + B64("x"));
       }},
  };
  // Each case without its own id gets a distinct "req-N". Otherwise an id accepted by an earlier
  // case would be refused here as a replay, and a case meant to test something else would fail.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or evaluates its argument in every case, so n also advances for cases with their own
    // id. The generated ids stay distinct either way.
    const std::string id = c.request_id.value_or("req-" + std::to_string(n++));
    // Verify gets the same id the header was signed over, except in the case that signs "x" to
    // test a mismatch.
    const Verdict v = verifier_.Verify(c.header(id), id, kNoon);
    EXPECT_EQ(v.ok(), c.accepted) << v.error;
    if (c.accepted) {
      EXPECT_EQ(v.user_id, alice_.id);
    } else {
      EXPECT_EQ(v.status, 401);
      EXPECT_FALSE(v.error.empty());
    }
  }
}

// The order matters. The forged try comes before the genuine one, so the genuine acceptance shows
// the forgery left the id unused.
TEST_F(CredentialsTest, ARequestIdIsAcceptedOnceAndOnlyVerifiedRequestsUseItUp) {
  const std::string now_text = SessionTime(kNoon);
  // A forged request with the id does not burn it for the real client.
  EXPECT_FALSE(
      verifier_.Verify(BasicCredentials(bob_.signing, kAliceToken, now_text, "id-1"), "id-1", kNoon)
          .ok());
  const std::string good = BasicCredentials(alice_.signing, kAliceToken, now_text, "id-1");
  EXPECT_TRUE(verifier_.Verify(good, "id-1", kNoon).ok());
  // The same header one second later, still within the window, so only the used id can explain the
  // refusal.
  const Verdict replay = verifier_.Verify(good, "id-1", kNoon + kMicrosPerSecond);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.error, "replayed request id");
  // Ids are not per token: Bob cannot reuse Alice's id either.
  EXPECT_FALSE(
      verifier_.Verify(BasicCredentials(bob_.signing, kBobToken, now_text, "id-1"), "id-1", kNoon)
          .ok());
  // Bob with a new id succeeds, so his refusal just above came from the id and not from his
  // credentials.
  EXPECT_TRUE(
      verifier_.Verify(BasicCredentials(bob_.signing, kBobToken, now_text, "id-2"), "id-2", kNoon)
          .ok());
}

TEST_F(CredentialsTest, ExpiredTokensAndTokensOfDeletedUsersAreRefused) {
  // This token's expiry is exactly kNoon and it is verified at kNoon. The refusal shows a token
  // already counts as expired at its expiry time.
  store_.PutToken(TokenHash("old"), {alice_.id, 0, kNoon}, kNoon - kHour);
  const Verdict expired = verifier_.Verify(
      BasicCredentials(alice_.signing, "old", SessionTime(kNoon), "a"), "a", kNoon);
  EXPECT_EQ(expired.error, "token expired");

  // Alice's token is still unexpired, so the refusal below comes from the deleted user alone.
  ASSERT_TRUE(store_.DeleteUser(alice_.id, std::nullopt, kNoon));
  const Verdict gone = verifier_.Verify(
      BasicCredentials(alice_.signing, kAliceToken, SessionTime(kNoon), "b"), "b", kNoon);
  EXPECT_EQ(gone.status, 401);
}

// Runs of the server on one database file, one after another.
class RestartTest : public store::TempDirTest {
 protected:
  // One server run. store is declared first so verifier is built on an open store. The end of a
  // Run's scope counts as a clean stop, which the crash test depends on.
  struct Run {
    Run(const std::string& path, Micros started) : store(path), verifier(store, kWindow, started) {}
    Store store;
    CredentialVerifier verifier;
  };

  // Writes Alice and her token into the database file through a short-lived Store, closed before
  // each test opens its own runs.
  void SetUp() override {
    TempDirTest::SetUp();
    Store store(Path());
    alice_ = TestUser::Register(store);
    store.PutToken(TokenHash("token"), {alice_.id, 0, kNoon + kHour}, kNoon);
  }
  std::string Path() const { return At("sandbox.db"); }
  // Credentials for the shared token, dated t and signed by Alice over id.
  std::string SignedAt(Micros t, const std::string& id) const {
    return BasicCredentials(alice_.signing, "token", SessionTime(t), id);
  }

  TestUser alice_;
};

// The first run accepts "captured" at kNoon. A second run started a second later must refuse it
// from what the first one wrote.
TEST_F(RestartTest, ARequestIdStaysUsedAcrossARestartForTwiceTheWindow) {
  const std::string captured = SignedAt(kNoon, "captured");
  {
    Run run(Path(), kNoon);
    ASSERT_TRUE(run.verifier.Verify(captured, "captured", kNoon).ok());
  }
  const Micros started = kNoon + kMicrosPerSecond;
  Run run(Path(), started);
  const Verdict replay = run.verifier.Verify(captured, "captured", started);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.error, "replayed request id");
  // The last run wrote every use before it stopped: nothing else is refused.
  EXPECT_TRUE(run.verifier.Verify(SignedAt(kNoon, "fresh"), "fresh", started).ok());
  // The id freshly signed again, as a client that reuses ids would: used
  // until twice the window has passed, whatever the credential time says.
  for (const auto& [after, accepted] :
       {std::pair{kWindow, false}, std::pair{2 * kWindow - 1, false},
        std::pair{2 * kWindow, true}}) {
    // The loop checks the edge: at 2 * kWindow - 1 µs after the first use (599.999999 s) the id is
    // still used, and at 2 * kWindow (600 s) it is free again.
    SCOPED_TRACE(after);
    const Micros now = kNoon + after;
    // Signed at now each time, so the credential time is always fresh and only the stored use
    // decides.
    EXPECT_EQ(run.verifier.Verify(SignedAt(now, "captured"), "captured", now).ok(), accepted);
  }
}

// Two passes over the same dates: one where an older server left a run open, one where this server
// did. Only the first refuses credentials dated before started, and the edge is exact: started - 1
// is refused, started is accepted.
TEST_F(RestartTest, OnlyAfterACrashOfAnOlderServerAreCredentialsDatedBeforeTheStartRefused) {
  const Micros started = kNoon + kMicrosPerSecond;
  const struct {
    const char* id;
    Micros signed_at;
    bool refused_after_older_crash;
  } cases[] = {
      {"dated before the start", kNoon, true},
      {"dated a microsecond before it", started - 1, true},
      {"dated at the start", started, false},
      {"dated after it", started + kMicrosPerSecond, false},
  };
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "an older server crashed" : "this server crashed");
    {
      // What a server killed midway leaves: a run begun and never ended.
      Store store(Path());
      // Begins a run and lets the Store go without ending it, which is what a crash leaves behind.
      ASSERT_TRUE(store.BeginGuardedRun());
    }
    // An older server, which added uses late, marked its runs with 1.
    if (older) testing::ExecSql(Path(), "UPDATE guarded_runs SET running = 1");
    {
      Run run(Path(), started);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The suffix keeps the second pass's ids apart from the first's, which stay used in the
        // file.
        const std::string id = std::string(c.id) + (older ? " (older)" : "");
        // Verified at started + 1 µs. kNoon is one second before started, well inside the window,
        // so only the restart rule refuses.
        const Verdict v = run.verifier.Verify(SignedAt(c.signed_at, id), id, started + 1);
        const bool refused = older && c.refused_after_older_crash;
        EXPECT_EQ(v.ok(), !refused);
        if (refused) {
          EXPECT_EQ(v.error, "credential time before the server's restart");
        }
      }
    }
    // That run ended cleanly: the next one takes such credentials again.
    Run run(Path(), started + 2 * kMicrosPerSecond);
    // A distinct id per pass, so the first pass's "late" is not refused as a replay in the second.
    const std::string late = older ? "late (older)" : "late";
    // Dated kNoon, before the earlier run's start. It is accepted because the run before this one
    // ended cleanly.
    EXPECT_TRUE(run.verifier.Verify(SignedAt(kNoon, late), late, started + 1).ok());
  }
}

// The table is dropped after the guard is built, so the write of "a" fails. Admit still returns a
// handle, whose Wait throws StoreError.
TEST_F(RestartTest, AUseThatCannotBeWrittenFailsItsRequestAndTheIdStaysUsed) {
  Store store(Path());
  // Recreates the dropped table with the columns shown, so the later write of "b" can land.
  constexpr char kTable[] =
      "CREATE TABLE request_id_digests (digest BLOB NOT NULL, used INTEGER NOT NULL)";
  ReplayGuard guard(store, kHour, kNoon);
  testing::ExecSql(Path(), "DROP TABLE request_id_digests");
  // Admit returns a null handle when it refuses an id, and otherwise a handle on the pending write
  // of the use.
  const std::shared_ptr<StoredUses> uses = guard.Admit("a", kNoon);
  ASSERT_TRUE(uses);
  EXPECT_THROW(uses->Wait(), StoreError);
  testing::ExecSql(Path(), kTable);
  // Its request was refused, but a second try with the id is a replay all
  // the same: nothing can tell the two apart.
  EXPECT_FALSE(guard.Admit("a", kNoon));
  // Waits for "b" to be written to the recreated table. Only "b" is kept, since the write of "a"
  // failed.
  guard.Admit("b", kNoon)->Wait();
  const std::vector<RequestIdUse> kept = Kept(store);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, RequestIdDigest::Of("b"));
}

// Admits a new id every millisecond for six seconds with a one-second period. Sampled checks bound
// how many uses the store holds, and the end state must be exactly the live ones.
TEST(ReplayGuardTest, UnderASteadyStreamTheStoreKeepsJustTheLiveUses) {
  Store store("");
  constexpr Micros kStep = kMicrosPerSecond / 1000;  // a use every millisecond
  constexpr Micros kPeriod = kMicrosPerSecond;
  constexpr Micros kEnd = 6 * kPeriod;  // the end of a prune interval
  // Uses within one period at one per step: 1000.
  constexpr std::size_t kLive = kPeriod / kStep;
  const auto id = [](Micros t) { return "id-" + std::to_string(t); };
  {
    ReplayGuard guard(store, kPeriod, kNoon);
    for (Micros t = kStep; t <= kEnd; t += kStep) {
      const std::shared_ptr<StoredUses> uses = guard.Admit(id(t), t);
      ASSERT_TRUE(uses);
      uses->Wait();
      // Checks on every 97th step, so the samples fall at many offsets from period and prune
      // boundaries.
      if (t % (97 * kStep) == 0) {
        // Every use is in the store once stored, beside at most a prune
        // interval's worth of forgotten ones.
        const std::vector<RequestIdUse> kept = Kept(store);
        ASSERT_EQ(kept.back().id, RequestIdDigest::Of(id(t)));
        // Bound in steps: the period plus one prune interval, divided by 1 ms.
        EXPECT_LE(kept.size(), (kPeriod + ReplayGuard::kPruneInterval) / kStep);
      }
    }
    // id(kEnd - kPeriod + kStep) was used at 5001 ms and is still within the period at 6000 ms.
    // id(kEnd - kPeriod), used at 5000 ms, is a whole period old and is admitted again.
    EXPECT_FALSE(guard.Admit(id(kEnd - kPeriod + kStep), kEnd));
    EXPECT_TRUE(guard.Admit(id(kEnd - kPeriod), kEnd));  // used a whole period ago
  }
  // After the guard is gone, the store holds the 1000 uses from 5001 ms to 6000 ms plus the
  // re-admitted id(5000 ms): 1001.
  const std::vector<RequestIdUse> kept = Kept(store);
  ASSERT_EQ(kept.size(), kLive + 1);
  EXPECT_EQ(kept.front().used, kEnd - kPeriod + kStep);
  EXPECT_EQ(kept.back().id, RequestIdDigest::Of(id(kEnd - kPeriod)));
  // The next guard reads them back.
  ReplayGuard again(store, kPeriod, kNoon);
  EXPECT_FALSE(again.Admit(id(kEnd), kEnd + kStep));
  EXPECT_FALSE(again.Admit(id(kEnd - kPeriod), kEnd + kStep));
  EXPECT_TRUE(again.Admit(id(kEnd - kPeriod + kStep), kEnd + kStep));
}

// Eight threads each admit 150 ids of their own, then race on 150 shared ids. Each shared id must
// be admitted exactly once: 8 * 150 + 150 = 1350 uses in the store.
TEST(ReplayGuardTest, ConcurrentUsesAreEachInTheStoreOnceStored) {
  Store store("");
  ReplayGuard guard(store, kHour, kNoon);
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::atomic<int> missing{0}, admitted_shared{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(n) + "-" + std::to_string(i);
        // Ids carry the thread number, so no two threads admit the same own id.
        const std::shared_ptr<StoredUses> uses = guard.Admit(id, kNoon + i);
        if (!uses) {
          ++missing;
          continue;
        }
        uses->Wait();
        bool kept = false;
        // Scans the whole store after Wait to confirm this thread's use is there.
        store.RequestIds(
            [&](const RequestIdUse& use) { kept = kept || use.id == RequestIdDigest::Of(id); });
        if (!kept) ++missing;
        // Every thread tries the same id too: one of them gets it.
        if (guard.Admit("shared-" + std::to_string(i), kNoon + i)) ++admitted_shared;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(admitted_shared, kEach);
  EXPECT_EQ(Kept(store).size(), static_cast<std::size_t>(kThreads * kEach + kEach));
}

// An outside connection takes the write lock with BEGIN IMMEDIATE, so the first commit blocks. Ids
// admitted meanwhile must share one later handle, and no handle may finish until the lock is
// released.
TEST_F(RestartTest, UsesAdmittedWhileACommitRunsGoTogetherInTheNext) {
  Store store(Path());
  ReplayGuard guard(store, kHour, kNoon);
  // Another connection holds the database's write lock for a while (less
  // than the store's busy timeout), so that the commits wait.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::shared_ptr<StoredUses> first = guard.Admit("first", kNoon);
  // Once the first commit is under way, the next uses wait together.
  std::shared_ptr<StoredUses> next = first;
  // Probes until Admit returns a handle other than first's, which shows first's commit has begun.
  // The loop gives up after 1000 tries of 1 ms. Probes that got first joined its batch.
  for (int i = 0; next == first && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    next = guard.Admit("probe-" + std::to_string(i), kNoon);
  }
  ASSERT_NE(next, first);
  // All 50 ids admitted while the commit waits share the next handle.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(guard.Admit("later-" + std::to_string(i), kNoon), next);
  std::promise<void> then;
  next->Then([&then] { then.set_value(); });
  std::future<void> ran = then.get_future();
  // The callback has not run after 50 ms, so Then waits for the write rather than running at once.
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(first->done());

  // Releasing the lock lets both commits go through, and the callback fires.
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ran.get();
  next->Wait();
  first->Wait();
  // At least first, the probe that got next, and the 50 later ids. Probes that joined first's
  // batch add more, so the check is a lower bound.
  EXPECT_GE(Kept(store).size(), 52u);
  bool at_once = false;
  // Then on a handle already done runs the callback before returning.
  next->Then([&at_once] { at_once = true; });
  EXPECT_TRUE(at_once);
}

// Builds the request_ids table of older servers beside the current schema. A row used at kNoon
// must stay a replay across two runs, while one used an hour earlier, past 600 s, is dropped.
TEST_F(RestartTest, IdsThatAnOlderServerKeptAsTextStayUsedAfterTheUpgrade) {
  {
    // The table as servers before the digests wrote it, beside the current one.
    Store store(Path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &raw), SQLITE_OK);
    // Ids are stored as plain text cast to BLOB, with their use times in the used column.
    const std::string sql =
        "CREATE TABLE request_ids (id BLOB NOT NULL, used INTEGER NOT NULL);"
        "INSERT INTO request_ids VALUES (CAST('captured' AS BLOB), " +
        std::to_string(kNoon) + "), (CAST('old' AS BLOB), " + std::to_string(kNoon - kHour) + ");";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    Run run(Path(), kNoon);
    EXPECT_EQ(run.verifier.Verify(SignedAt(kNoon, "captured"), "captured", kNoon).error,
              "replayed request id");
    // Used longer ago than twice the window: forgotten.
    EXPECT_TRUE(run.verifier.Verify(SignedAt(kNoon, "old"), "old", kNoon).ok());
  }
  // A second run on the same file must still refuse "captured" and must not move the old row
  // again.
  Run run(Path(), kNoon + 1);
  EXPECT_EQ(run.verifier.Verify(SignedAt(kNoon, "captured"), "captured", kNoon + 1).error,
            "replayed request id");
  // Moved once, not at every start.
  const std::vector<RequestIdUse> kept = Kept(run.store);
  // Exactly one stored use carries the digest of "captured".
  EXPECT_EQ(std::count_if(
                kept.begin(), kept.end(),
                [](const RequestIdUse& use) { return use.id == RequestIdDigest::Of("captured"); }),
            1);
}

// A digest whose first bytes, which place it in the index, are `home`.
RequestIdDigest DigestAt(std::uint64_t home, std::uint32_t number) {
  // The first eight bytes are `home` and the next four are `number`, copied in host byte order.
  // Digests sharing a home stay distinct.
  RequestIdDigest id;
  std::memcpy(id.bytes.data(), &home, sizeof home);
  std::memcpy(id.bytes.data() + sizeof home, &number, sizeof number);
  return id;
}

// Checks the ring against a model map of forget times. Each step forgets up to `at`, then Add must
// succeed exactly when the model no longer remembers the id. The fixed seed makes every run the
// same.
TEST(RequestIdRingTest, RemembersEachIdUntilItsTimeAsTheIndexGrowsAndShrinks) {
  // Most ids crowd a few slots at both ends of the index, so that probes
  // wrap around and every forgotten id moves others back; some go anywhere.
  constexpr std::uint32_t kIds = 3000;
  constexpr Micros kPeriod = 500;
  std::mt19937_64 random(7);
  std::vector<RequestIdDigest> ids;
  for (std::uint32_t n = 0; n < kIds; ++n) {
    // n % 6 picks one of five fixed homes, three at the low end and two at the top, or a random
    // one, so five ids in six crowd a few slots.
    const std::uint64_t crowd[] = {0, 1, 2, ~std::uint64_t{0}, ~std::uint64_t{0} - 1, random()};
    ids.push_back(DigestAt(crowd[n % 6], n));
  }
  RequestIdRing ring;
  std::map<std::uint32_t, Micros> forget_at;  // what the ring must remember
  Micros now = 0;
  // Bursts, each forgotten over a quiet spell, which shrinks the index again.
  for (int burst = 0; burst < 6; ++burst) {
    for (int step = 0; step < 6000; ++step) {
      // A burst spends 4000 steps moving 0 or 1 µs each. The 2000 quiet steps of 5 µs, 10000 µs in
      // all, outlast kPeriod, so the burst's ids all come due.
      const bool quiet = step >= 4000;
      now += quiet ? 5 : static_cast<Micros>(random() % 2);
      // Now and then a time a little behind, as threads deliver them.
      const Micros at = random() % 8 == 0 ? now - static_cast<Micros>(random() % 4) : now;
      const std::uint32_t n = random() % kIds;
      ring.Forget(at);
      // An id whose forget time equals `at` counts as forgotten, so it may be added again at that
      // time.
      const bool remembered = forget_at.count(n) != 0 && forget_at[n] > at;
      ASSERT_EQ(ring.Add(ids[n], at, at + kPeriod), !remembered) << burst << " " << step;
      if (!remembered) forget_at[n] = at + kPeriod;
      if (step % 97 == 0) {
        const std::uint32_t m = random() % kIds;
        const Micros later = now + static_cast<Micros>(random() % (2 * kPeriod));
        ring.Restore(ids[m], later);
        // The model takes the later time, so Restore never shortens what the ring already
        // remembers. An absent id defaults to 0.
        forget_at[m] = std::max(forget_at[m], later);
      }
    }
  }
  // Restored times stay below now + 2 * kPeriod and added ones at or below now + kPeriod, so 3 *
  // kPeriod clears everything.
  ring.Forget(now + 3 * kPeriod);
  EXPECT_EQ(ring.size(), 0u);
}

// a is added at 10, x at 9 (behind a), and y at 11. At 109, x is due but sits behind a, which is
// due at 110, so all three stay counted. Yet x may be added again because its own time has passed.
TEST(RequestIdRingTest, AnIdUsedAgainAfterItsTimeHoldsNoOthersBack) {
  constexpr Micros kPeriod = 100;
  const RequestIdDigest a = DigestAt(1, 1), x = DigestAt(2, 2), y = DigestAt(3, 3);
  RequestIdRing ring;
  ASSERT_TRUE(ring.Add(a, 10, 10 + kPeriod));
  ASSERT_TRUE(ring.Add(x, 9, 9 + kPeriod));  // a time a little behind
  ASSERT_TRUE(ring.Add(y, 11, 11 + kPeriod));
  // x's time came, but a before it holds it in the ring.
  ring.Forget(9 + kPeriod);
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_TRUE(ring.Add(x, 9 + kPeriod, 9 + 2 * kPeriod));
  // Once a and y are due, only x's new use stays.
  ring.Forget(11 + kPeriod);
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_FALSE(ring.Add(x, 11 + kPeriod, 11 + 2 * kPeriod));
  EXPECT_TRUE(ring.Add(y, 11 + kPeriod, 11 + 2 * kPeriod));
}

// A cache of three keys. After touching a, the order from least to most recent is b, c, a. Adding
// d evicts b alone.
TEST(KeyCacheTest, DropsTheLeastRecentlyUsedKeyOneAtATime) {
  std::vector<std::string> pems;
  for (int i = 0; i < 4; ++i) {
    pems.push_back(crypto::EcPrivateKey::Generate(crypto::kP384GroupName).PublicKey().ToPem());
  }
  KeyCache cache(3);
  const auto a = cache.Get(pems[0]), b = cache.Get(pems[1]), c = cache.Get(pems[2]);
  EXPECT_EQ(cache.Get(pems[0]), a);  // b is now the least recent
  const auto d = cache.Get(pems[3]);
  // Only b went; a key that is no key changes nothing.
  EXPECT_THROW(cache.Get("not a key"), InvalidInput);
  EXPECT_EQ(cache.Get(pems[2]), c);
  EXPECT_EQ(cache.Get(pems[0]), a);
  EXPECT_EQ(cache.Get(pems[3]), d);
  // The gets of c, a and d just above leave c least recent, so parsing b anew evicts c.
  const auto b_again = cache.Get(pems[1]);  // parsed anew, and c goes
  EXPECT_NE(b_again, b);
  EXPECT_EQ(b_again->ToPem(), pems[1]);
  EXPECT_EQ(cache.Get(pems[0]), a);
  EXPECT_NE(cache.Get(pems[2]), c);
}

class LoginTest : public CredentialsTest {
 protected:
  Verdict Login(const TestUser& user, const crypto::EcPrivateKey& key, std::int64_t index,
                const std::string& challenge, Micros now) {
    // Signs the challenge text with SHA-384 under `key`, base64-encodes it, and submits it with
    // the given key index through the fixture's verifier and book.
    const std::string verification = codec::Base64Encode(key.SignSha384(AsBytes(challenge)));
    return verifier_.VerifyLogin(user.id, index, challenge, verification, now, book_);
  }
  ChallengeBook book_;
};

TEST_F(LoginTest, AcceptsAnIssuedChallengeOnceWithinAMinute) {
  const std::string challenge = book_.Issue(kNoon);
  // The issued challenge is a time text that parses back to its issue time.
  EXPECT_EQ(ParseTime(challenge), kNoon);
  // A refused attempt does not use the challenge up.
  EXPECT_FALSE(Login(alice_, bob_.signing, 0, challenge, kNoon).ok());
  EXPECT_TRUE(Login(alice_, alice_.signing, 0, challenge, kNoon + kMicrosPerSecond).ok());
  EXPECT_FALSE(Login(alice_, alice_.signing, 0, challenge, kNoon + kMicrosPerSecond).ok());

  const std::string stale = book_.Issue(kNoon);
  // 61 seconds after issue, just past a minute, so it is refused.
  EXPECT_FALSE(Login(alice_, alice_.signing, 0, stale, kNoon + 61 * kMicrosPerSecond).ok());
}

TEST_F(LoginTest, RefusesWhatTheServerDidNotIssueOrTheKeyDidNotSign) {
  const std::string issued = book_.Issue(kNoon);
  struct Case {
    const char* name;
    std::function<Verdict()> attempt;
  };
  const Case cases[] = {
      {"a fresh time text the server never issued",
       [&] { return Login(alice_, alice_.signing, 0, SessionTime(kNoon), kNoon); }},
      {"a key index the user does not have",
       [&] { return Login(alice_, alice_.signing, 1, issued, kNoon); }},
      {"another user's id", [&] { return Login(bob_, alice_.signing, 0, issued, kNoon); }},
      {"signed by the derivation key",
       [&] { return Login(alice_, alice_.derivation, 0, issued, kNoon); }},
      {"verification not base64",
       [&] { return verifier_.VerifyLogin(alice_.id, 0, issued, "%%%", kNoon, book_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = c.attempt();
    EXPECT_EQ(v.status, 401);
  }
  // None of them used the issued challenge up.
  EXPECT_TRUE(Login(alice_, alice_.signing, 0, issued, kNoon).ok());
}

// Two texts issued in the same microsecond still differ, and the second parses to a later time.
// After 1000 more issues, the first two are gone.
TEST(ChallengeBookTest, IssuesDistinctTextsAndForgetsTheOldestWhenFull) {
  ChallengeBook book(16);  // one per shard
  const std::string first = book.Issue(kNoon);
  const std::string second = book.Issue(kNoon);  // same microsecond
  EXPECT_NE(first, second);
  EXPECT_LT(*ParseTime(first), *ParseTime(second));
  for (int i = 0; i < 1000; ++i) book.Issue(kNoon);
  EXPECT_FALSE(book.Redeem(first, kNoon));
  EXPECT_FALSE(book.Redeem(second, kNoon));
  EXPECT_TRUE(book.Redeem(book.Issue(kNoon), kNoon));
}

TEST(ParsingTest, Base64AndUuidsAreReadStrictly) {
  // Padding is required. Inner blanks, padding before the end, extra padding and characters
  // outside the alphabet are all refused.
  EXPECT_EQ(StrictBase64Decode("QUI="), ToBytes("AB"));
  EXPECT_EQ(StrictBase64Decode(""), Bytes());
  for (const char* bad : {"QUI", "Q UI=", "QU=I", "QUI==", "QUI*"}) {
    EXPECT_FALSE(StrictBase64Decode(bad)) << bad;
  }
  // Upper-case hex is accepted and returned in lower case. A form without hyphens, a non-hex digit
  // or a wrong separator is refused.
  EXPECT_EQ(CanonicalUuid("7A5A2F48-C65C-46EA-8A41-8D70FB5659F4"),
            "7a5a2f48-c65c-46ea-8a41-8d70fb5659f4");
  for (const char* bad :
       {"", "7a5a2f48c65c46ea8a418d70fb5659f4", "7a5a2f48-c65c-46ea-8a41-8d70fb5659fg",
        "7a5a2f48-c65c-46ea-8a41_8d70fb5659f4"}) {
    EXPECT_FALSE(CanonicalUuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace vimzo::sandbox
