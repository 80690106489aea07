/*
 * Checks Store, the sandbox database of users, their key files (lockboxes), keys, tokens, an event
 * log and request-id uses, using in-memory databases and files in a temporary directory. Most
 * tests drive a behaviour through one public call and read the result back through others, such as
 * a fetch through the event log or a deletion through Keys and Token. Cost is checked with
 * Steps(): a call is measured once on a small table and again after thousands more rows, and it
 * may grow by at most a quarter. The file tests cover the quota, restarts, log checkpointing, one
 * store per file and unusable files.
 */
#include "sandbox/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "sandbox/credentials.h"
#include "sandbox/tests/testing.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::sandbox {
namespace {

using testing::kNoon;
using testing::TestUser;

constexpr Micros kSecond = kMicrosPerSecond;

// Builds a filter over events of one type starting at event id start, optionally narrowed to one
// action or one container id. A start of 0 reads from the first event.
EventFilter Filter(std::string type, std::int64_t start = 0,
                   std::optional<std::string> action = std::nullopt,
                   std::optional<std::string> container_id = std::nullopt) {
  EventFilter f;
  f.type = std::move(type);
  f.start = start;
  f.action = std::move(action);
  f.container_id = std::move(container_id);
  return f;
}

std::vector<std::int64_t> Ids(const std::vector<EventRecord>& events) {
  std::vector<std::int64_t> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

// The index an added key got; -1 when it was not added.
std::int64_t IndexOf(const KeyAdd& added) {
  return added.outcome == KeyAdd::Outcome::kAdded ? added.index : -1;
}

// The actions of a user's key-file events in log order, up to a hundred; whether more follow is
// ignored.
std::vector<std::string> Actions(Store& store, const std::string& user) {
  bool more = false;
  std::vector<std::string> actions;
  for (const auto& e : store.Events(user, Filter("keysFile"), 100, more))
    actions.push_back(e.action);
  return actions;
}

// PutLockbox returns true only when it creates the file. Each put logs "added" or "updated" with
// the app name it was given, and a fetch logs "accessed".
TEST(StoreTest, KeyFileIsAddedReplacedAndFetchedWithItsEvents) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  EXPECT_FALSE(store.Reminder(user.id));

  EXPECT_TRUE(store.PutLockbox(user.id, ToBytes("v1"), "first", "app", kNoon));
  EXPECT_FALSE(store.PutLockbox(user.id, ToBytes("v2"), std::nullopt, std::nullopt, kNoon));
  EXPECT_EQ(store.Reminder(user.id), "first");  // a null reminder keeps the stored one
  EXPECT_FALSE(store.PutLockbox(user.id, ToBytes("v3"), "second", std::nullopt, kNoon));
  EXPECT_EQ(store.Reminder(user.id), "second");

  // Five fetches are allowed per sixty seconds here, so this one is found and logged as accessed
  // by "reader".
  const LockboxFetch fetch = store.FetchLockbox(user.id, "reader", kNoon, 5, 60 * kSecond);
  EXPECT_EQ(fetch.outcome, LockboxFetch::Outcome::kFound);
  EXPECT_EQ(fetch.lockbox, ToBytes("v3"));

  bool more = true;
  const auto events = store.Events(user.id, Filter("keysFile"), 10, more);
  EXPECT_FALSE(more);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(Actions(store, user.id),
            (std::vector<std::string>{"added", "updated", "updated", "accessed"}));
  EXPECT_EQ(events[0].app_name, "app");
  EXPECT_EQ(events[1].app_name, std::nullopt);
  EXPECT_EQ(events[3].app_name, "reader");
  EXPECT_EQ(events[0].date, kNoon);
  // Event ids rise in the order the events were logged.
  EXPECT_LT(events[0].id, events[1].id);
}

// Fetches are counted per user id against a limit of three within a sixty-second window.
TEST(StoreTest, FetchesOfOneUsersFileAreLimitedWithinTheWindow) {
  Store store("");
  const TestUser owner = TestUser::Register(store);
  const TestUser other = TestUser::Register(store);
  store.PutLockbox(owner.id, ToBytes("file"), std::nullopt, std::nullopt, kNoon);
  const Micros window = 60 * kSecond;
  // Fetches of an absent file count too: they are guesses all the same.
  EXPECT_EQ(store.FetchLockbox(other.id, std::nullopt, kNoon, 3, window).outcome,
            LockboxFetch::Outcome::kAbsent);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store.FetchLockbox(owner.id, std::nullopt, kNoon + i, 3, window).outcome,
              LockboxFetch::Outcome::kFound);
  }
  // The fourth fetch inside the window is refused with an empty lockbox and, as the action count
  // below shows, logs no event.
  const LockboxFetch limited = store.FetchLockbox(owner.id, std::nullopt, kNoon + 10, 3, window);
  EXPECT_EQ(limited.outcome, LockboxFetch::Outcome::kLimited);
  EXPECT_TRUE(limited.lockbox.empty());
  EXPECT_EQ(Actions(store, owner.id).size(), 4u);  // added + three accessed, no more
  // Another user's budget is their own; the owner's returns after the window.
  EXPECT_EQ(store.FetchLockbox(other.id, std::nullopt, kNoon + 10, 3, window).outcome,
            LockboxFetch::Outcome::kAbsent);
  EXPECT_EQ(store.FetchLockbox(owner.id, std::nullopt, kNoon + window + 1, 3, window).outcome,
            LockboxFetch::Outcome::kFound);
  // An id of no account has no file to guard, and is kept nowhere.
  for (int i = 0; i < 5; ++i) {
    // Five tries against a limit of three all read absent, and none is ever limited.
    EXPECT_EQ(
        store.FetchLockbox("7a5a2f48-c65c-46ea-8a41-8d70fb5659f4", std::nullopt, kNoon, 3, window)
            .outcome,
        LockboxFetch::Outcome::kAbsent);
  }
}

TEST(StoreTest, ALoginPrunesExpiredTokensAtTheCostOfWhatItRemoves) {
  Store store("");
  const Micros hour = 3600 * kSecond;
  int next = 0;
  // Each login stores a token hashed from a fresh name, set to expire an hour after the login's
  // time, and passes that time so the store can prune.
  auto login = [&](Micros now) {
    store.PutToken(TokenHash("t" + std::to_string(next++)), {"user", 0, now + hour}, now);
  };
  auto login_steps = [&] {
    const std::int64_t before = store.Steps();
    login(kNoon);
    return store.Steps() - before;
  };
  for (int i = 0; i < 100; ++i) login(kNoon);
  // The cost of one login with about a hundred live tokens. After 3000 more tokens, all still live
  // at noon, the same login may cost at most a quarter more.
  const std::int64_t among_few = login_steps();
  for (int i = 0; i < 3000; ++i) login(kNoon);
  EXPECT_LE(login_steps(), among_few + among_few / 4);  // no walk over the live tokens

  // Expired at the login's time or before: gone.
  for (const Micros expires : {kNoon + hour - 1, kNoon + hour, kNoon + hour + 1}) {
    store.PutToken(TokenHash("ends " + std::to_string(expires)), {"user", 0, expires}, kNoon);
  }
  // This login's time is noon plus an hour, so tokens expiring at or before that time go,
  // including those from the logins at noon. The token expiring one microsecond later survives.
  login(kNoon + hour);
  EXPECT_FALSE(store.Token(TokenHash("ends " + std::to_string(kNoon + hour - 1))));
  EXPECT_FALSE(store.Token(TokenHash("ends " + std::to_string(kNoon + hour))));
  EXPECT_TRUE(store.Token(TokenHash("ends " + std::to_string(kNoon + hour + 1))));
}

TEST(StoreTest, EventPagesStartAtTheGivenIdAndTellWhetherMoreFollow) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  const TestUser other = TestUser::Register(store);
  store.PutLockbox(user.id, ToBytes("a"), std::nullopt, std::nullopt, kNoon);   // 1 added
  store.PutLockbox(other.id, ToBytes("b"), std::nullopt, std::nullopt, kNoon);  // 2 (other)
  for (int i = 0; i < 4; ++i) {
    store.PutLockbox(user.id, ToBytes("c"), std::nullopt, std::nullopt, kNoon);  // 3..6 updated
  }
  store.FetchLockbox(user.id, std::nullopt, kNoon, 10, kSecond);  // 7 accessed

  struct Case {
    EventFilter filter;
    std::size_t limit;
    std::vector<std::int64_t> ids;
    bool more;
  };
  // A page holds up to limit matching events with an id at or above start, and more tells whether
  // another matching event follows. For example, start 0 with limit 2 returns 1 and 3 and reports
  // more, because 4 is still waiting.
  const Case cases[] = {
      {Filter("keysFile", 0), 2, {1, 3}, true},
      {Filter("keysFile", 3), 2, {3, 4}, true},  // the page starts with the event "start" names
      {Filter("keysFile", 5), 3, {5, 6, 7}, false},
      {Filter("keysFile", 2), 10, {3, 4, 5, 6, 7}, false},  // another user's event is skipped
      {Filter("keysFile", 8), 2, {}, false},
      {Filter("keysFile", 0, "updated"), 3, {3, 4, 5}, true},
      {Filter("keysFile", 0, "deleted"), 3, {}, false},
      {Filter("container", 0), 3, {}, false},
      {Filter("keysFile", 0, std::nullopt, "7a5a2f48-c65c-46ea-8a41-8d70fb5659f4"), 3, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter.type << " from " << c.filter.start << " limit "
                                      << c.limit << " action " << c.filter.action.value_or("-"));
    // more starts opposite to the expected value, so each case proves that Events writes it.
    bool more = !c.more;
    EXPECT_EQ(Ids(store.Events(user.id, c.filter, c.limit, more)), c.ids);
    EXPECT_EQ(more, c.more);
  }
}

// The user's changes and another user's alternate, so a filtered page must skip foreign events.
// Fifty rounds make the short log and 2000 more make the long one; on the long log each page of
// ten may cost at most a quarter more.
TEST(StoreTest, APageCostsWhatItReturnsWhateverTheLogsLength) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  const TestUser other = TestUser::Register(store);
  store.PutLockbox(user.id, ToBytes("a"), std::nullopt, std::nullopt, kNoon);  // 1 added
  // Another user's events between the user's "updated" ones.
  auto grow = [&](int updates) {
    for (int i = 0; i < updates; ++i) {
      store.PutLockbox(user.id, ToBytes("b"), std::nullopt, std::nullopt, kNoon);
      store.PutLockbox(other.id, ToBytes("c"), std::nullopt, std::nullopt, kNoon);
    }
  };
  const EventFilter filters[] = {
      Filter("keysFile", 0, "added"),    // one match, at the start of a long log
      Filter("keysFile", 0, "deleted"),  // none
      Filter("keysFile", 0),             // a plain page
      Filter("keysFile", 2, "updated"),  // a filtered page
  };
  auto page_steps = [&](const EventFilter& filter) {
    const std::int64_t before = store.Steps();
    bool more = false;
    store.Events(user.id, filter, 10, more);
    return store.Steps() - before;
  };
  grow(50);
  std::vector<std::int64_t> short_log;
  for (const EventFilter& filter : filters) short_log.push_back(page_steps(filter));
  grow(2000);
  for (std::size_t i = 0; i < std::size(filters); ++i) {
    SCOPED_TRACE(::testing::Message()
                 << "from " << filters[i].start << " action " << filters[i].action.value_or("-"));
    EXPECT_LE(page_steps(filters[i]), short_log[i] + short_log[i] / 4);
  }
}

// Deleting removes the account, its keys, hint, tokens and lockbox, but the event log keeps
// "added" and "deleted". A second delete returns false, and the other user is untouched.
TEST(StoreTest, DeletingAUserRemovesTheAccountButKeepsItsEventLog) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  const TestUser other = TestUser::Register(store);
  store.PutLockbox(user.id, ToBytes("a"), "hint", std::nullopt, kNoon);
  store.PutToken(TokenHash("t"), {user.id, 0, kNoon + kSecond}, kNoon);
  // Registration alone leaves two keys, as the other user's count shows, and the first key added
  // of a kind gets index 1.
  EXPECT_EQ(IndexOf(store.AddKey(user.id, kSigningKeys, user.signing.PublicKey().ToPem())), 1);

  EXPECT_TRUE(store.DeleteUser(user.id, "app", kNoon));
  EXPECT_FALSE(store.UserExists(user.id));
  EXPECT_TRUE(store.Keys(user.id).empty());
  EXPECT_FALSE(store.Reminder(user.id));
  EXPECT_FALSE(store.Token(TokenHash("t")));
  EXPECT_EQ(store.FetchLockbox(user.id, std::nullopt, kNoon, 5, kSecond).outcome,
            LockboxFetch::Outcome::kAbsent);
  EXPECT_EQ(Actions(store, user.id), (std::vector<std::string>{"added", "deleted"}));
  EXPECT_FALSE(store.DeleteUser(user.id, std::nullopt, kNoon));
  EXPECT_EQ(store.AddKey(user.id, kSigningKeys, "pem").outcome, KeyAdd::Outcome::kNoUser);
  EXPECT_TRUE(store.UserExists(other.id));
  EXPECT_EQ(store.Keys(other.id).size(), 2u);
}

TEST(StoreTest, KeysGetTheNextIndexOfTheirKind) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  const std::string pem = user.signing.PublicKey().ToPem();
  EXPECT_EQ(IndexOf(store.AddKey(user.id, kDerivationKeys, pem)), 1);
  EXPECT_EQ(IndexOf(store.AddKey(user.id, kDerivationKeys, pem)), 2);
  EXPECT_EQ(IndexOf(store.AddKey(user.id, kSigningKeys, pem)), 1);
  // Five keys: the two from registration plus derivation 1 and 2 and signing 1, sorted signing
  // first and by index within each kind.
  const auto keys = store.Keys(user.id);
  ASSERT_EQ(keys.size(), 5u);
  // Signing keys first, each kind by index, so a key ring reads them in order.
  EXPECT_EQ(keys[0].key_type, kSigningKeys);
  EXPECT_EQ(keys[1].index, 1);
  EXPECT_EQ(keys[2].key_type, kDerivationKeys);
  EXPECT_EQ(keys[4].index, 2);
  EXPECT_TRUE(store.Key(user.id, kDerivationKeys, 2)->active);
  EXPECT_FALSE(store.Key(user.id, kDerivationKeys, 3));
}

TEST(StoreTest, AnAccountHoldsAtMostTheCapOfEachKind) {
  Store store("");
  const TestUser user = TestUser::Register(store);
  const std::string pem = user.signing.PublicKey().ToPem();
  // Adds derivation keys 1 through kMaxKeysPerKind - 1. Together with registration's keys the kind
  // is then full, so the next add returns kFull and index kMaxKeysPerKind never exists.
  for (std::int64_t i = 1; i < kMaxKeysPerKind; ++i) {
    ASSERT_EQ(IndexOf(store.AddKey(user.id, kDerivationKeys, pem)), i);
  }
  EXPECT_EQ(store.AddKey(user.id, kDerivationKeys, pem).outcome, KeyAdd::Outcome::kFull);
  EXPECT_EQ(store.Keys(user.id).size(), static_cast<std::size_t>(kMaxKeysPerKind) + 1);
  EXPECT_FALSE(store.Key(user.id, kDerivationKeys, kMaxKeysPerKind));
  // The other kind has a cap of its own.
  EXPECT_EQ(IndexOf(store.AddKey(user.id, kSigningKeys, pem)), 1);
}

using Use = std::pair<RequestIdDigest, Micros>;

std::vector<Use> Uses(Store& store) {
  std::vector<Use> uses;
  // Visits each stored use through the callback and records its digest and time.
  store.RequestIds([&](const RequestIdUse& use) { uses.emplace_back(use.id, use.used); });
  return uses;
}

RequestIdDigest D(std::string_view id) { return RequestIdDigest::Of(id); }
RequestIdUse UseOf(std::string_view id, Micros used) { return {D(id), used}; }

// Uses come back by digest in insertion order across batches. A three-byte id holding a NUL, an
// empty id, a 128-byte id and a second "a" each stay as separate entries, and an empty batch adds
// nothing.
TEST(StoreTest, RequestIdUsesComeBackByDigestInTheOrderAdded) {
  Store store("");
  const std::string nul("a\0b", 3), longest(128, 'r');
  store.AddRequestIds({UseOf("a", 1), UseOf("A", 2), UseOf(nul, 3)});
  store.AddRequestIds({UseOf("\xff\xfe", 4), UseOf("", 5), UseOf(longest, 6),
                       UseOf("a", 7)});  // a use of an id again after it was forgotten
  store.AddRequestIds({});
  EXPECT_EQ(Uses(store), (std::vector<Use>{{D("a"), 1},
                                           {D("A"), 2},
                                           {D(nul), 3},
                                           {D("\xff\xfe"), 4},
                                           {D(""), 5},
                                           {D(longest), 6},
                                           {D("a"), 7}}));
}

// AddRequestIds(batch, cutoff, n) looks at the n oldest uses in insertion order, drops those used
// at or before the cutoff, and returns how many went. With a cutoff of 5, n 1 finds "late" at 10
// and drops none, while n 3 covers late, d at 4 and e at 5 and drops two.
TEST(StoreTest, PruningDropsForgottenUsesAmongTheOldestOnly) {
  Store store("");
  // Times as a clock that jumped once might give them.
  store.AddRequestIds({UseOf("a", 1), UseOf("b", 2), UseOf("c", 3), UseOf("late", 10),
                       UseOf("d", 4), UseOf("e", 5), UseOf("f", 6)});
  EXPECT_EQ(store.AddRequestIds({}, 5, 2), 2);  // a, b
  EXPECT_EQ(store.AddRequestIds({}, 5, 1), 1);  // c
  EXPECT_EQ(store.AddRequestIds({}, 5, 1), 0);  // "late" is not forgotten; no look further
  EXPECT_EQ(store.AddRequestIds({}, 5, 3), 2);  // d and e behind it
  EXPECT_EQ(Uses(store), (std::vector<Use>{{D("late"), 10}, {D("f"), 6}}));
  // A cutoff of 100 covers both survivors, late at 10 and f at 6.
  EXPECT_EQ(store.AddRequestIds({}, 100, 100), 2);
  EXPECT_TRUE(Uses(store).empty());
}

TEST(StoreTest, WhatClientsKeepStopsAtTheQuotaWhileReadsLoginsAndDeletesGoOn) {
  // The database is capped at kMinDatabaseBytes and filled with users until CreateUser throws
  // StoreFull. The bounds show that the cap, not the count, ended the loop.
  Store store("", kMinDatabaseBytes);
  const TestUser alice = TestUser::Register(store);
  const Bytes big(64 << 10, 'k');
  store.PutLockbox(alice.id, big, "hint", std::nullopt, kNoon);
  std::vector<std::string> users;
  try {
    while (users.size() < 100000) users.push_back(store.CreateUser("s", "d"));
  } catch (const StoreFull&) {
  }
  ASSERT_GT(users.size(), 1000u);
  ASSERT_LT(users.size(), 100000u);

  // Refused whole, as any change that needs pages past the quota.
  EXPECT_THROW(store.PutLockbox(users[0], big, "x", std::nullopt, kNoon), StoreFull);
  EXPECT_FALSE(store.Reminder(users[0]));
  EXPECT_TRUE(Actions(store, users[0]).empty());
  // What reads, logins and deletes write takes the reserve.
  store.PutToken(TokenHash("t"), {alice.id, 0, kNoon + kSecond}, kNoon);
  EXPECT_EQ(store.Token(TokenHash("t"))->user_id, alice.id);
  EXPECT_EQ(store.FetchLockbox(alice.id, "app", kNoon, 5, kSecond).outcome,
            LockboxFetch::Outcome::kFound);
  store.AddRequestIds({UseOf("read", kNoon)});
  EXPECT_TRUE(store.DeleteUser(users.back(), "app", kNoon));
  // A replacement that shrinks the file makes room for more.
  EXPECT_FALSE(store.PutLockbox(alice.id, ToBytes("small"), std::nullopt, std::nullopt, kNoon));
  EXPECT_TRUE(store.PutLockbox(users[0], big, "x", std::nullopt, kNoon));

  // The reserve ends at the pages the database may have: a change past
  // them is refused whole, and one that forgets first fits again.
  std::vector<RequestIdUse> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(UseOf(std::to_string(i), kNoon + i));
  std::size_t batches = 0;
  try {
    while (batches < 100) {
      store.AddRequestIds(batch);
      ++batches;
    }
  } catch (const StoreFull&) {
  }
  ASSERT_LT(batches, 100u);
  // Each batch lands whole or not at all: the one "read" use plus a thousand for each completed
  // batch.
  EXPECT_EQ(Uses(store).size(), 1 + 1000 * batches);
  EXPECT_EQ(store.Keys(alice.id).size(), 2u);
  // The cutoff kNoon+1000 with the 2001 oldest covers "read" and the first two batches, all used
  // before it. So 2001 uses go before the batch is added: 1 + 1000b - 2001 + 1000 = 1000(b - 1).
  store.AddRequestIds(batch, kNoon + 1000, 2001);
  EXPECT_EQ(Uses(store).size(), 1000 * (batches - 1));
}

class StoreFileTest : public store::TempDirTest {};

TEST_F(StoreFileTest, OnlyAnOlderServersRunThatNeverEndedReportsLostUses) {
  const std::string path = At("sandbox.db");
  {
    Store store(path);
    EXPECT_TRUE(store.BeginGuardedRun());  // none before
    // Runs of this server add each use before it counts: they lose none,
    // ended or not.
    EXPECT_TRUE(store.BeginGuardedRun());
  }
  // An older server marked its runs with 1.
  testing::ExecSql(path, "UPDATE guarded_runs SET running = 1");
  // After every recorded run is given the older server's mark, each BeginGuardedRun reports false
  // until EndGuardedRun ends a run.
  Store store(path);
  EXPECT_FALSE(store.BeginGuardedRun());
  EXPECT_FALSE(store.BeginGuardedRun());  // until a run ends
  store.EndGuardedRun();
  EXPECT_TRUE(store.BeginGuardedRun());
}

// Reopening the same file gives back the uses, hint, token and lockbox. The fetch after the
// restart logs event 2, right after the added event 1, and a write-ahead log file sits beside the
// database.
TEST_F(StoreFileTest, ADatabaseFileKeepsEverythingAcrossRestarts) {
  const std::string path = At("sandbox.db");
  std::string id;
  {
    Store store(path);
    id = TestUser::Register(store).id;
    store.PutLockbox(id, ToBytes("kept"), "hint", std::nullopt, kNoon);
    store.PutToken(TokenHash("t"), {id, 0, kNoon + kSecond}, kNoon);
    store.AddRequestIds({UseOf("used", kNoon)});
  }
  Store store(path);
  EXPECT_EQ(Uses(store), (std::vector<Use>{{D("used"), kNoon}}));
  EXPECT_EQ(store.Reminder(id), "hint");
  EXPECT_EQ(store.Token(TokenHash("t"))->user_id, id);
  EXPECT_EQ(store.FetchLockbox(id, std::nullopt, kNoon, 5, kSecond).lockbox, ToBytes("kept"));
  // The log goes on from where it was: ids never repeat.
  bool more = false;
  const auto events = store.Events(id, Filter("keysFile"), 10, more);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, 2);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
}

// Adds the sizes of the database file and its -wal file, counting a missing one as zero.
std::uintmax_t SizeOnDisk(const std::string& path) {
  std::uintmax_t size = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code absent;
    const auto bytes = std::filesystem::file_size(path + suffix, absent);
    if (!absent) size += bytes;
  }
  return size;
}

// Each case repeats one kind of change 1500 times on a fresh file. The write-ahead log must stay
// within kWalSizeLimit plus a megabyte, so every kind of write has to let the log be checkpointed.
TEST_F(StoreFileTest, EveryKindOfChangeLetsTheLogBeCheckpointed) {
  constexpr int kChanges = 1500;
  // The change runs kChanges times among `users` users; the first has a key file.
  struct Case {
    const char* name;
    int users;
    std::function<void(Store&, const std::vector<std::string>& users, int i)> change;
  };
  const Case cases[] = {
      {"replace", 1,
       [](Store& store, const std::vector<std::string>& users, int) {
         store.PutLockbox(users[0], Bytes(4096, 'k'), "hint", std::nullopt, kNoon);
       }},
      {"fetch", 1,
       [](Store& store, const std::vector<std::string>& users, int i) {
         // Fetches one second apart, with a budget of five per second, stay found.
         EXPECT_EQ(
             store.FetchLockbox(users[0], std::nullopt, kNoon + i * kSecond, 5, kSecond).outcome,
             LockboxFetch::Outcome::kFound);
       }},
      {"add-key", 1,
       [](Store& store, const std::vector<std::string>& users, int) {
         store.AddKey(users[0], kSigningKeys, std::string(400, 'p'));
       }},
      {"delete-user", kChanges,
       [](Store& store, const std::vector<std::string>& users, int i) {
         // One user per change, each deleted exactly once.
         EXPECT_TRUE(store.DeleteUser(users[static_cast<std::size_t>(i)], "app", kNoon));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At(std::string(c.name) + ".db");
    Store store(path);
    std::vector<std::string> users;
    for (int i = 0; i < c.users; ++i) users.push_back(store.CreateUser("s", "d"));
    store.PutLockbox(users[0], ToBytes("file"), std::nullopt, std::nullopt, kNoon);
    for (int i = 0; i < kChanges; ++i) c.change(store, users, i);
    // Within the bound and one change.
    EXPECT_LE(std::filesystem::file_size(path + "-wal"), kWalSizeLimit + (1 << 20));
  }
}

// The ids have a UUID shape, with the counter zero-padded into the last group: 36 characters plus
// the terminating NUL. None has an account, so each fetch is absent and neither the database nor
// its log grows.
TEST_F(StoreFileTest, FetchesOfMadeUpIdsLeaveTheFilesAsTheyWere) {
  const std::string path = At("sandbox.db");
  Store store(path);
  const std::uintmax_t before = SizeOnDisk(path);
  for (int i = 0; i < 5000; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ASSERT_EQ(store.FetchLockbox(id, std::nullopt, kNoon, 20, kSecond).outcome,
              LockboxFetch::Outcome::kAbsent);
  }
  EXPECT_EQ(SizeOnDisk(path), before);
}

TEST_F(StoreFileTest, OneStorePerDatabaseFileWhicheverPathLeadsToIt) {
  const std::string path = At("sandbox.db");
  std::filesystem::create_directory(At("sub"));
  // The first store stays open in the optional while every other name for the same file is tried.
  std::optional<Store> first(std::in_place, path);
  std::filesystem::create_symlink(path, At("symlink.db"));
  std::filesystem::create_hard_link(path, At("hard-link.db"));
  for (const std::string& other :
       {path, At("symlink.db"), At("hard-link.db"), At("sub/../sandbox.db")}) {
    SCOPED_TRACE(other);
    try {
      Store second(other);
      ADD_FAILURE() << "a second store opened the file";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("another vimzo-sandbox is using it"), std::string::npos)
          << e.what();
    }
  }
  // Closing the first store leaves the hard-link refusal as the only reason the next loop fails.
  first.reset();
  // With two names, SQLite would look for a crash's log under one only.
  for (const std::string& name : {path, At("hard-link.db")}) {
    try {
      Store store(name);
      ADD_FAILURE() << "a file with two names opened as " << name;
    } catch (const StoreError& e) {
      EXPECT_EQ(e.what(), name + " has 2 hard links; start the sandbox on one name");
    }
  }
  // With the second name gone, the file has a single link again.
  std::filesystem::remove(At("hard-link.db"));
  // Every other way opens it by one name, the one its log and objects go by.
  for (const std::string& way : {path, At("symlink.db"), At("sub/../sandbox.db")}) {
    SCOPED_TRACE(way);
    Store again(way);
    // path() is the canonical path, whichever name opened the store.
    EXPECT_EQ(again.path(), std::filesystem::canonical(path).string());
  }
}

TEST_F(StoreFileTest, AnUnusableDatabaseIsAStoreError) {
  // A directory and a file of non-database bytes both fail with StoreError instead of opening.
  std::filesystem::create_directory(At("dir.db"));
  EXPECT_THROW(Store(At("dir.db")), StoreError);
  WriteText(At("junk.db"), std::string(4096, 'x'));
  EXPECT_THROW(Store(At("junk.db")), StoreError);
}

}  // namespace
}  // namespace vimzo::sandbox
