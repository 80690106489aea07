/*
 * Drives the API end to end through Api::Handle, using an in-memory Store and a fixed clock, the
 * way a client would. ApiTest registers users with freshly generated P-384 keys and logs them in
 * by signing the server's time text. It then signs later requests with the token, a fresh request
 * id and the clock's session time. Each test checks status codes and JSON bodies, and some read
 * the store directly to confirm what was or was not written.
 */
#include "sandbox/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/codec/json.h"
#include "sandbox/tests/testing.h"

namespace vimzo::sandbox {
namespace {

using Json = nlohmann::ordered_json;
using testing::B64;
using testing::BasicCredentials;
using testing::FixedClock;
using testing::kNoon;
using testing::SessionTime;

// The first of the two configured API keys. Send adds it to any request that names none, so only
// requests that set the header themselves reach the other keys.
constexpr char kKey[] = "key-one";

// A handled request's status and its body parsed as JSON. ReadJson runs on every answer, including
// error bodies.
struct Reply {
  int status;
  Json body;
};

// A client of the API: registers, logs in and signs its requests as the
// library's session does.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() { config_.api_keys = {kKey, "key-two"}; }

  // The Api is built on first use rather than in the constructor, so changes a test body makes to
  // config_, such as token_lifetime or page_size, are in place before it exists.
  Api& api() {
    if (!api_) api_ = std::make_unique<Api>(store_, clock_, config_);
    return *api_;
  }

  // A header already present is left as given, even an empty or wrong key; that is how the key
  // tests reach the 401 path.
  Reply Send(ApiRequest request) {
    if (!request.headers.count("x-vimzo-api-key")) request.headers["x-vimzo-api-key"] = kKey;
    const ApiAnswer answer = api().Handle(request);
    return {answer.status, codec::ReadJson(answer.body)};
  }

  Reply Get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
    return Send({"GET", path, std::move(query), {}, ""});
  }

  // One account as a client holds it: the id from registration, the two private keys, and the
  // token of its last successful login, empty until then.
  struct Client {
    std::string id;
    crypto::EcPrivateKey signing = crypto::EcPrivateKey::Generate(crypto::kP384GroupName);
    crypto::EcPrivateKey derivation = crypto::EcPrivateKey::Generate(crypto::kP384GroupName);
    std::string token;
  };

  // A failed registration is reported as a test failure, but the client is still returned, with an
  // empty id.
  Client Register() {
    Client c;
    Json body;
    body["signingKey"] = c.signing.PublicKey().ToPem();
    body["derivationKey"] = c.derivation.PublicKey().ToPem();
    const Reply r = Send({"POST", "users", {}, {}, body.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    c.id = r.body.value("userId", "");
    return c;
  }

  // The challenge is the time route's own text, signed with SHA-384 by signing key index 0 and
  // sent in base64. Only a 200 replaces the stored token, so a refused login keeps the old one.
  Reply Login(Client& c) {
    const std::string challenge = Get("time").body["time"];
    const Reply r = Get(
        "login", {{"userId", c.id},
                  {"authKeyIndex", "0"},
                  {"challenge", challenge},
                  {"verification", codec::Base64Encode(c.signing.SignSha384(AsBytes(challenge)))}});
    if (r.status == 200) c.token = r.body["token"];
    return r;
  }

  Client LoggedIn() {
    Client c = Register();
    EXPECT_EQ(Login(c).status, 200);
    return c;
  }

  // Each call takes a fresh id (req-1, req-2 and so on), so no two signed requests in one test
  // share an id. The authorization header combines the signing key, the token, the clock's current
  // session time and that id.
  Reply Signed(const Client& c, const std::string& method, const std::string& path,
               std::string body = "", std::vector<std::pair<std::string, std::string>> query = {}) {
    const std::string id = "req-" + std::to_string(++requests_);
    ApiRequest request{method, path, std::move(query), {}, std::move(body)};
    request.headers["x-request-id"] = id;
    request.headers["authorization"] =
        BasicCredentials(c.signing, c.token, SessionTime(clock_.now), id);
    request.headers["x-vimzo-app-name"] = "tests";
    return Send(std::move(request));
  }

  // The reminder may be a string or JSON null; null is sent explicitly, and the key-file test
  // shows it leaves no reminder stored.
  static std::string LockboxBody(const std::string& bytes, const Json& reminder) {
    Json body;
    body["lockbox"] = B64(bytes);
    body["reminder"] = reminder;
    return body.dump();
  }

  FixedClock clock_;
  // An empty path keeps the database in memory, so each test starts with no users.
  Store store_{""};
  ApiConfig config_;
  std::unique_ptr<Api> api_;
  int requests_ = 0;
};

// Near misses of the key are refused: a prefix, a trailing space and a change of case. This holds
// on every route, including one that does not exist.
TEST_F(ApiTest, EveryRouteWantsAConfiguredApiKey) {
  for (const char* key : {"", "key-on", "key-one ", "KEY-ONE"}) {
    for (const char* path : {"time", "login", "users", "events", "users/x/lockbox", "nowhere"}) {
      ApiRequest request{"GET", path, {}, {}, ""};
      request.headers["x-vimzo-api-key"] = key;
      const Reply r = Send(request);
      EXPECT_EQ(r.status, 401) << key << " " << path;
      EXPECT_TRUE(r.body.contains("error"));
    }
  }
  // Any configured key is accepted, not only the first.
  ApiRequest second{"GET", "time", {}, {{"x-vimzo-api-key", "key-two"}}, ""};
  EXPECT_EQ(Send(second).status, 200);
}

// Times are in microseconds. The extra 42 shows that the expiration keeps the sub-second part:
// issue time plus 90 seconds.
TEST_F(ApiTest, LoginGivesATokenThatSignedRequestsCarry) {
  config_.token_lifetime = 90 * kMicrosPerSecond;
  clock_.now = kNoon + 42;
  const Reply time = Get("time");
  EXPECT_EQ(time.body, Json::parse(R"({"time": "2026-12-12T17:00:00.000042+00:00"})"));

  Client alice = Register();
  const Reply login = Login(alice);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(alice.token.size(), 64u);
  EXPECT_EQ(login.body["expiration"], "2026-12-12T17:01:30.000042+00:00");

  const Reply keys = Signed(alice, "GET", "users/me/keys");
  ASSERT_EQ(keys.status, 200) << keys.body;
  ASSERT_EQ(keys.body["keys"].size(), 2u);
  EXPECT_EQ(keys.body["keys"][0], Json({{"keyType", "signingKeys"},
                                        {"pubKey", alice.signing.PublicKey().ToPem()},
                                        {"index", 0},
                                        {"active", true},
                                        {"userId", alice.id}}));
  EXPECT_EQ(keys.body["keys"][1]["keyType"], "derivationKeys");

  // The token lives as long as configured and no longer.
  clock_.now = kNoon + 90 * kMicrosPerSecond + 42;
  // The clock now stands exactly at issue time plus the lifetime, and the token is already refused
  // at that instant. A new login then restores access.
  EXPECT_EQ(Signed(alice, "GET", "users/me/keys").status, 401);
  ASSERT_EQ(Login(alice).status, 200);
  EXPECT_EQ(Signed(alice, "GET", "users/me/keys").status, 200);
}

// Each attempt breaks one condition: a signature by another user's key, a challenge of
// SessionTime(kNoon) instead of the time route's text, a user id that is no UUID, a negative key
// index, and no key index at all.
TEST_F(ApiTest, ARefusedLoginHasNoToken) {
  Client alice = Register();
  Client mallory = Register();
  const std::string challenge = Get("time").body["time"];
  const std::string signed_by_mallory =
      codec::Base64Encode(mallory.signing.SignSha384(AsBytes(challenge)));
  const std::vector<std::vector<std::pair<std::string, std::string>>> attempts = {
      {{"userId", alice.id},
       {"authKeyIndex", "0"},
       {"challenge", challenge},
       {"verification", signed_by_mallory}},
      {{"userId", alice.id},
       {"authKeyIndex", "0"},
       {"challenge", SessionTime(kNoon)},
       {"verification",
        codec::Base64Encode(alice.signing.SignSha384(AsBytes(SessionTime(kNoon))))}},
      {{"userId", "not-a-uuid"},
       {"authKeyIndex", "0"},
       {"challenge", challenge},
       {"verification", signed_by_mallory}},
      {{"userId", alice.id},
       {"authKeyIndex", "-1"},
       {"challenge", challenge},
       {"verification", signed_by_mallory}},
      {{"userId", alice.id}, {"challenge", challenge}, {"verification", signed_by_mallory}},
  };
  for (const auto& query : attempts) {
    const Reply r = Get("login", query);
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    EXPECT_FALSE(r.body.contains("token")) << r.body;
    EXPECT_TRUE(r.body.contains("error"));
  }
}

// Every case is signed by a logged-in user, so each is refused for its content rather than its
// credentials. The end of the test checks that the key file, reminder and keys stored first are
// unchanged.
TEST_F(ApiTest, BadRequestsAreRefusedAndChangeNothing) {
  Client alice = LoggedIn();
  ASSERT_EQ(Signed(alice, "PUT", "users/me/lockbox", LockboxBody("kept", "hint")).status, 200);
  const std::string p256 = crypto::EcPrivateKey::Generate("prime256v1").PublicKey().ToPem();
  // The cases cover JSON syntax and nesting depth, the body size limit (413), and field types.
  // They also cover key type and curve (a P-256 key where the client uses P-384), event query
  // values, a repeated query parameter, and routing (404 and 405).
  const struct {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
  } cases[] = {
      {"not JSON", "PUT", "users/me/lockbox", "{", {}, 400},
      {"deep JSON", "PUT", "users/me/lockbox", std::string(100000, '['), {}, 400},
      {"not an object", "PUT", "users/me/lockbox", "[]", {}, 400},
      {"no lockbox", "PUT", "users/me/lockbox", R"({"reminder": "x"})", {}, 400},
      {"lockbox not base64", "PUT", "users/me/lockbox", R"({"lockbox": "a b"})", {}, 400},
      {"empty lockbox", "PUT", "users/me/lockbox", R"({"lockbox": ""})", {}, 400},
      {"reminder a number",
       "PUT",
       "users/me/lockbox",
       R"({"lockbox": "QQ==", "reminder": 5})",
       {},
       400},
      {"body over the limit",
       "PUT",
       "users/me/lockbox",
       std::string(kJsonBodyLimit + 1, ' '),
       {},
       413},
      {"key type unknown",
       "POST",
       "users/me/keys",
       Json({{"keyType", "otherKeys"}, {"pubKey", p256}}).dump(),
       {},
       400},
      {"key on another curve",
       "POST",
       "users/me/keys",
       Json({{"keyType", "signingKeys"}, {"pubKey", p256}}).dump(),
       {},
       400},
      {"key not PEM",
       "POST",
       "users/me/keys",
       Json({{"keyType", "signingKeys"}, {"pubKey", "-----BEGIN PUBLIC KEY-----"}}).dump(),
       {},
       400},
      {"user id not a UUID", "GET", "users/12/keys", "", {}, 400},
      {"events without type", "GET", "events", "", {}, 400},
      {"events of an unknown type", "GET", "events", "", {{"type", "lockbox"}}, 400},
      {"events from a negative id",
       "GET",
       "events",
       "",
       {{"type", "keysFile"}, {"start", "-1"}},
       400},
      {"events from a huge id",
       "GET",
       "events",
       "",
       {{"type", "keysFile"}, {"start", "99999999999999999999"}},
       400},
      {"events of an unknown action",
       "GET",
       "events",
       "",
       {{"type", "keysFile"}, {"action", "created"}},
       400},
      {"events of a container that is no UUID",
       "GET",
       "events",
       "",
       {{"type", "container"}, {"containerId", "x"}},
       400},
      {"a query parameter twice",
       "GET",
       "events",
       "",
       {{"type", "keysFile"}, {"type", "container"}},
       400},
      {"unknown route", "GET", "users/me/other", "", {}, 404},
      {"wrong method", "POST", "time", "", {}, 405},
      {"delete of the collection", "DELETE", "users", "", {}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Signed(alice, c.method, c.path, c.body, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.contains("error")) << r.body;
  }
  // An app name that is not valid UTF-8 is refused even on an unsigned route.
  ApiRequest bad_app{"GET", "time", {}, {{"x-vimzo-app-name", "\xff"}}, ""};
  EXPECT_EQ(Send(bad_app).status, 400);

  EXPECT_EQ(Get("users/" + alice.id + "/lockbox").body["lockbox"], B64("kept"));
  EXPECT_EQ(Get("users/" + alice.id + "/reminder").body["reminder"], "hint");
  EXPECT_EQ(Signed(alice, "GET", "users/me/keys").body["keys"].size(), 2u);
}

// An authenticated user gets 403 when writing to another account but may read its public keys.
TEST_F(ApiTest, AUserActsOnlyOnTheirOwnAccount) {
  Client alice = LoggedIn();
  Client bob = LoggedIn();
  ASSERT_EQ(Signed(bob, "PUT", "users/me/lockbox", LockboxBody("bob's", "his")).status, 200);

  EXPECT_EQ(Signed(alice, "PUT", "users/" + bob.id + "/lockbox", LockboxBody("x", "y")).status,
            403);
  EXPECT_EQ(Signed(alice, "DELETE", "users/" + bob.id).status, 403);
  EXPECT_EQ(
      Signed(
          alice, "POST", "users/" + bob.id + "/keys",
          Json({{"keyType", "signingKeys"}, {"pubKey", alice.signing.PublicKey().ToPem()}}).dump())
          .status,
      403);
  // Public keys are for everyone who is logged in: they are what one seals to.
  EXPECT_EQ(Signed(alice, "GET", "users/" + bob.id + "/keys").status, 200);
  // Alice's own id works like "me".
  EXPECT_EQ(Signed(alice, "PUT", "users/" + alice.id + "/lockbox", LockboxBody("a", "b")).status,
            200);

  EXPECT_EQ(Get("users/" + bob.id + "/lockbox").body["lockbox"], B64("bob's"));
  EXPECT_EQ(Get("users/" + bob.id + "/reminder").body["reminder"], "his");
  EventFilter filter;
  filter.type = "keysFile";
  bool more = false;
  // Bob's log holds only his own upload and the unsigned fetch above; Alice's refused writes added
  // nothing to it.
  EXPECT_EQ(store_.Events(bob.id, filter, 10, more).size(), 2u);  // added, accessed
}

// Follows one key file from start to end. It is absent at first, then created without a reminder
// and replaced with one. A key is added, the file is fetched until rationed, and the account is
// deleted along with its tokens.
TEST_F(ApiTest, KeyFileRoutesFromRegistrationToDeletion) {
  Client alice = LoggedIn();
  const std::string lockbox_path = "users/" + alice.id + "/lockbox";
  EXPECT_EQ(Get(lockbox_path).status, 404);
  EXPECT_EQ(Get("users/" + alice.id + "/reminder").status, 404);

  EXPECT_EQ(Signed(alice, "PUT", "users/me/lockbox", LockboxBody("v1", nullptr)).body,
            Json({{"created", true}}));
  EXPECT_EQ(Get("users/" + alice.id + "/reminder").status, 404);
  EXPECT_EQ(Signed(alice, "PUT", "users/me/lockbox", LockboxBody("v2", "hint")).body,
            Json({{"created", false}}));
  EXPECT_EQ(Get(lockbox_path).body["lockbox"], B64("v2"));

  const Reply added =
      Signed(alice, "POST", "users/me/keys",
             Json({{"keyType", "derivationKeys"}, {"pubKey", alice.derivation.PublicKey().ToPem()}})
                 .dump());
  // The new key gets index 1 because registration took index 0 of each kind.
  EXPECT_EQ(added.body, Json({{"index", 1}}));

  // The key file is an offline-guessing target: fetches are rationed, the
  // two above (one of them for no file) included.
  int fetches = 2;
  // r starts as a success only so the loop condition performs a fresh fetch each time. The cap of
  // 100 stops the loop if no limit is ever hit.
  Reply r{200, {}};
  while ((r = Get(lockbox_path)).status == 200 && fetches < 100) ++fetches;
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.body.contains("error"));
  // The two fetches counted before the loop include one that found no file. Reaching exactly the
  // limit therefore shows that fetches are counted whether or not a file is found.
  EXPECT_EQ(fetches, kLockboxFetchLimit);

  EXPECT_EQ(Signed(alice, "DELETE", "users/me").body, Json::object());
  EXPECT_EQ(Get(lockbox_path).status, 404);
  // Deletion removes the tokens, so the token still held is refused; the next login fails as well.
  EXPECT_EQ(Signed(alice, "GET", "users/me/keys").status, 401);  // its tokens are gone
  EXPECT_EQ(Login(alice).status, 401);
}

TEST_F(ApiTest, EventsArePagedAsTheLibraryReadsThem) {
  config_.page_size = 2;
  Client alice = LoggedIn();
  for (const char* v : {"1", "2", "3"}) {
    ASSERT_EQ(Signed(alice, "PUT", "users/me/lockbox", LockboxBody(v, "r")).status, 200);
  }
  ASSERT_EQ(Get("users/" + alice.id + "/lockbox").status, 200);

  // The library's loop: next "start" is the last id received.
  std::vector<Json> received;
  std::string start = "0";
  // At most ten pages are read, so a hasMore that never clears fails the test instead of hanging.
  for (int pages = 0; pages < 10; ++pages) {
    const Reply r = Signed(alice, "GET", "events", "", {{"type", "keysFile"}, {"start", start}});
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& e : r.body["events"]) received.push_back(e);
    if (!r.body["hasMore"].get<bool>()) break;
    start = std::to_string(r.body["events"].back()["eventId"].get<std::int64_t>());
  }
  // Four events arrive in three pages of two: the first and second, the second and third, then the
  // third and fourth. Both updates therefore appear twice.
  std::vector<std::string> actions;
  for (const auto& e : received) actions.push_back(e["action"]);
  // Each page's first event is the previous page's last.
  EXPECT_EQ(actions, (std::vector<std::string>{"added", "updated", "updated", "updated", "updated",
                                               "accessed"}));
  const Json& first = received.front();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // ordered_json keeps the server's field order, and this expects every field of an event, in
  // alphabetical order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"action", "changes", "clientAppName", "containerExpiredAt",
                                      "containerId", "containerModifiedAt", "containerType", "date",
                                      "eventId", "relatedUserId", "type"}));
  EXPECT_EQ(first["clientAppName"], "tests");
  EXPECT_EQ(first["type"], "keysFile");
  // Nothing in this test moves the fixed clock, so the first event's date is its time.
  EXPECT_EQ(first["date"], FormatTime(kNoon));

  // An empty containerId is not refused here, and the single fetch event still matches.
  const Reply filtered =
      Signed(alice, "GET", "events", "",
             {{"type", "keysFile"}, {"action", "accessed"}, {"containerId", ""}});
  ASSERT_EQ(filtered.body["events"].size(), 1u);
  EXPECT_FALSE(filtered.body["hasMore"].get<bool>());
  // No container events exist, so the page is empty and hasMore is false.
  const Reply containers = Signed(alice, "GET", "events", "", {{"type", "container"}});
  EXPECT_EQ(containers.body, Json::parse(R"({"events": [], "hasMore": false})"));
}

}  // namespace
}  // namespace vimzo::sandbox
