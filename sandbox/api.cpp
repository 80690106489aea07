/*
 * Turns an ApiRequest into an ApiAnswer. Route checks the API key and the optional app-name
 * header, splits the path on slashes, and matches route, method and parameters, calling the store,
 * the challenge book and the credential verifier. Every refusal is thrown as a Refusal, which
 * HandleAsync turns into a 4xx JSON error; store failures become 507 or 503. A route that needs
 * credentials may throw ApiResume while its request id is still being stored. HandleAsync then
 * answers with resume set, and Handle waits on it and routes the same request again with the
 * stored verdict.
 */
#include "sandbox/api.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "lib/codec/base64.h"
#include "lib/codec/json.h"
#include "lib/codec/utf8.h"
#include "lib/crypto/ec_key.h"
#include "lib/error.h"

namespace vimzo::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxAppNameSize = 256;
// PEM text over this many bytes is refused before it reaches the key parser.
constexpr std::size_t kMaxPemSize = 4096;

// A refusal of the client's request, turned into its 4xx answer.
struct Refusal {
  int status;
  std::string message;
  // Only 405 refusals set it. HandleAsync copies it into the answer's allow field, or an empty
  // string when it is null.
  const char* allow = nullptr;  // the methods of the path, for a 405
};

ApiAnswer Ok(const Json& body) { return {200, codec::WriteJson(body)}; }

// Every slash splits, so empty segments stay. "users//keys" gives three parts with an empty
// middle, and "" gives one empty part, which matches no route. "users/me/" gives three parts
// ending in "", so it matches no route either.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const auto slash = path.find('/', at);
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

// One query value; a name given twice is ambiguous and refused.
std::optional<std::string> Query(const ApiRequest& request, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [key, v] : request.query) {
    if (key != name) continue;
    if (value) throw Refusal{400, "query parameter \"" + name + "\" given twice"};
    value = v;
  }
  return value;
}

std::string RequiredQuery(const ApiRequest& request, const std::string& name) {
  auto value = Query(request, name);
  if (!value) throw Refusal{400, "query parameter \"" + name + "\" is required"};
  return *value;
}

std::int64_t ParseIndex(const std::string& text, const std::string& name) {
  // At most 18 digits keeps stoll inside int64, since 999999999999999999 is below 9.22e18, so it
  // never throws. Leading zeros are accepted: "007" reads as 7.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw Refusal{400, "\"" + name + "\" must be a non-negative decimal integer"};
  }
  return std::stoll(text);
}

std::string ParseUserId(const std::string& text) {
  // CanonicalUuid lowers hex letters. Upper- and lower-case forms of one id therefore compare
  // equal against the caller's id.
  auto id = CanonicalUuid(text);
  if (!id) throw Refusal{400, "user id must be a UUID"};
  return *id;
}

Json ParseBody(const ApiRequest& request) {
  // The size check runs before parsing, so an oversized body gets 413 without being read as JSON.
  if (request.body.size() > kJsonBodyLimit) throw Refusal{413, "body too large"};
  Json body;
  try {
    body = codec::ReadJson(request.body);
  } catch (const Error& e) {
    throw Refusal{400, std::string("body is not JSON: ") + e.what()};
  }
  // Arrays, strings, numbers and null parse as JSON but are refused here.
  if (!body.is_object()) throw Refusal{400, "body must be a JSON object"};
  return body;
}

const std::string& StringMember(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    throw Refusal{400, std::string("\"") + name + "\" must be a string"};
  }
  // The reference points into body, so it is valid only while that body object lives. Each caller
  // keeps its body as a local for as long as it uses the string.
  return it->get_ref<const std::string&>();
}

// A P-384 public key in PEM, rewritten in our own PEM form.
std::string ParsePublicKey(const std::string& pem, const char* name) {
  if (pem.size() > kMaxPemSize) throw Refusal{400, std::string("\"") + name + "\" is too long"};
  try {
    // Errors from parsing, from GroupName and from ToPem all become the generic refusal below. The
    // P-384 Refusal is not an Error, so it passes through the catch.
    auto key = crypto::EcPublicKey::FromPem(AsBytes(pem));
    if (key.GroupName() != crypto::kP384GroupName) {
      throw Refusal{400, std::string("\"") + name + "\" must be a P-384 key"};
    }
    // What the store receives is the key written out again as PEM, not the client's bytes.
    return key.ToPem();
  } catch (const Error&) {
    throw Refusal{400, std::string("\"") + name + "\" is not a PEM public key"};
  }
}

// Only action, app name, date, id and type come from the record. The other fields are always null,
// so every event carries the same set of keys.
Json EventJson(const EventRecord& e) {
  Json j;
  j["action"] = e.action;
  j["changes"] = nullptr;
  j["clientAppName"] = e.app_name ? Json(*e.app_name) : Json(nullptr);
  j["containerExpiredAt"] = nullptr;
  j["containerId"] = nullptr;
  j["containerModifiedAt"] = nullptr;
  j["containerType"] = nullptr;
  j["date"] = FormatTime(e.date);
  j["eventId"] = e.id;
  j["relatedUserId"] = nullptr;
  j["type"] = e.type;
  return j;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // Sizes are compared first, in ordinary time. CRYPTO_memcmp then takes the same time whichever
  // bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string ApiRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string ErrorBody(const std::string& message) {
  Json j;
  // Messages may quote client bytes; keep the body valid JSON whatever they are.
  j["error"] = codec::IsValidUtf8(message) ? message : std::string("invalid request");
  return codec::WriteJson(j);
}

Api::Api(Store& store, const Clock& clock, ApiConfig config)
    : store_(store),
      clock_(clock),
      config_(std::move(config)),
      verifier_(store, config_.credential_window, clock.Now()) {}

bool Api::ApiKeyKnown(const std::string& key) const {
  bool known = false;
  // The loop does not stop at a match, so its time depends on the number of configured keys, not
  // on which one matched.
  for (const auto& k : config_.api_keys) known |= ConstantTimeEqual(k, key);
  return known;
}

ApiAnswer Api::Handle(const ApiRequest& request) {
  // With no resume, Route verifies any credentials afresh.
  ApiAnswer answer = HandleAsync(request, nullptr);
  if (answer.resume) {
    const std::shared_ptr<const ApiResume> resume = std::move(answer.resume);
    try {
      // The failure is dropped here only because the second pass waits on the same stored object
      // in authenticate. That wait rethrows it, and HandleAsync turns it into a storage error
      // answer.
      resume->verdict.stored->Wait();
    } catch (const StoreError&) {
      // Answered by the call below.
    }
    // The request is routed again from the start, so the API key and app name are checked a second
    // time, but the credentials are not.
    answer = HandleAsync(request, resume.get());
  }
  return answer;
}

ApiAnswer Api::HandleAsync(const ApiRequest& request, const ApiResume* resumed) {
  try {
    return Route(request, resumed);
  } catch (const ApiResume& wait) {
    // Only authenticate throws ApiResume. Its verdict is copied into shared storage so the caller
    // can hold it past this call.
    return {0, "", "", std::make_shared<const ApiResume>(wait)};
  } catch (const Refusal& r) {
    return {r.status, ErrorBody(r.message), r.allow ? r.allow : ""};
  } catch (const StoreFull&) {
    return {507, ErrorBody("database is full")};
  } catch (const StoreError&) {
    return {503, ErrorBody("storage failure")};
  } catch (const std::exception& e) {
    // Any other standard exception ends as a 500, without its message reaching the client.
    return {500, ErrorBody("internal error")};
  }
}

ApiAnswer Api::Route(const ApiRequest& request, const ApiResume* resumed) {
  // The API key is checked before the path, so an unknown key gets 401 even for a route that does
  // not exist.
  if (!ApiKeyKnown(request.Header("x-vimzo-api-key"))) {
    throw Refusal{401, "missing or unknown API key"};
  }
  std::optional<std::string> app;
  if (auto it = request.headers.find("x-vimzo-app-name"); it != request.headers.end()) {
    if (it->second.size() > kMaxAppNameSize || !codec::IsValidUtf8(it->second)) {
      throw Refusal{400, "X-Vimzo-App-Name must be UTF-8 of at most 256 bytes"};
    }
    // An empty header counts as no app name.
    if (!it->second.empty()) app = it->second;
  }
  const auto parts = Split(request.path);
  const std::string& method = request.method;
  // One time serves the whole request: challenge issue and redemption, the credential window,
  // token expiry and the stored records all use it.
  const Micros now = clock_.Now();

  auto method_not_allowed = [&](const char* allow) -> ApiAnswer {
    throw Refusal{405, "method not allowed", allow};
  };
  // The caller's credentials, checked before anything is read or changed,
  // and its request id stored: a request is acted on only once a crash can
  // no longer make its id fresh again.
  auto authenticate = [&]() {
    // A resumed request is not verified again. Its id was admitted on the first pass, so verifying
    // it now would refuse it as a replayed request id.
    if (resumed) {
      resumed->verdict.stored->Wait();  // done by now; throws its failure
      return resumed->verdict.user_id;
    }
    Verdict v =
        verifier_.Verify(request.Header("authorization"), request.Header("x-request-id"), now);
    if (!v.ok()) throw Refusal{v.status, v.error};
    // Throwing skips the route entirely; HandleAsync turns this into the answer with resume set.
    if (!v.stored->done()) throw ApiResume{std::move(v)};
    v.stored->Wait();  // throws its failure
    return v.user_id;
  };
  // "me" or the caller's own id; anyone else's account is off limits.
  auto own_account = [&](const std::string& segment) {
    const std::string caller = authenticate();
    // The caller is authenticated first, so a request for a stranger's id without valid
    // credentials gets 401, not 403. Any segment other than "me" that is not a UUID gets 400.
    if (segment != "me" && ParseUserId(segment) != caller) {
      throw Refusal{403, "a user may act only on their own account"};
    }
    return caller;
  };

  if (parts.size() == 1 && parts[0] == "time") {
    // Issuing a challenge needs nothing beyond the API key.
    if (method != "GET") return method_not_allowed("GET");
    // The busiest route: its answer is written without the JSON writer.
    return {200, "{\"time\": \"" + challenges_.Issue(now) + "\"}"};
  }

  if (parts.size() == 1 && parts[0] == "login") {
    if (method != "GET") return method_not_allowed("GET");
    const std::string user_id = ParseUserId(RequiredQuery(request, "userId"));
    const std::int64_t index = ParseIndex(RequiredQuery(request, "authKeyIndex"), "authKeyIndex");
    const std::string challenge = RequiredQuery(request, "challenge");
    const std::string verification = RequiredQuery(request, "verification");
    Verdict v = verifier_.VerifyLogin(user_id, index, challenge, verification, now, challenges_);
    if (!v.ok()) throw Refusal{v.status, v.error};
    // Only the token's hash goes to the store, so this answer is the one place the token text
    // appears.
    const std::string token = NewToken();
    const Micros expires = now + config_.token_lifetime;
    store_.PutToken(TokenHash(token), {user_id, index, expires}, now);
    Json j;
    j["token"] = token;
    j["expiration"] = FormatTime(expires);
    return Ok(j);
  }

  if (parts.size() == 1 && parts[0] == "users") {
    if (method != "POST") return method_not_allowed("POST");
    const Json body = ParseBody(request);
    const std::string signing = ParsePublicKey(StringMember(body, "signingKey"), "signingKey");
    const std::string derivation =
        ParsePublicKey(StringMember(body, "derivationKey"), "derivationKey");
    Json j;
    j["userId"] = store_.CreateUser(signing, derivation);
    // A new user's first signing key and first derivation key both take index 0.
    j["signingKeyIndex"] = 0;
    j["derivationKeyIndex"] = 0;
    return Ok(j);
  }

  if (parts.size() == 2 && parts[0] == "users") {
    if (method != "DELETE") return method_not_allowed("DELETE");
    const std::string user_id = own_account(parts[1]);
    if (!store_.DeleteUser(user_id, app, now)) throw Refusal{404, "no such user"};
    return Ok(Json::object());
  }

  if (parts.size() == 3 && parts[0] == "users" && parts[2] == "keys") {
    if (method == "GET") {
      const std::string caller = authenticate();
      // Any authenticated caller may list any user's keys. Adding keys is limited to the caller's
      // own account.
      const std::string user_id = parts[1] == "me" ? caller : ParseUserId(parts[1]);
      const auto keys = store_.Keys(user_id);
      // An empty key list is taken to mean the user does not exist.
      if (keys.empty()) throw Refusal{404, "no such user"};
      Json list = Json::array();
      for (const auto& k : keys) {
        Json j;
        j["keyType"] = k.key_type;
        j["pubKey"] = k.pub_pem;
        j["index"] = k.index;
        j["active"] = k.active;
        j["userId"] = user_id;
        list.push_back(std::move(j));
      }
      Json j;
      j["keys"] = std::move(list);
      return Ok(j);
    }
    if (method == "POST") {
      const std::string user_id = own_account(parts[1]);
      const Json body = ParseBody(request);
      const std::string& type = StringMember(body, "keyType");
      if (type != kSigningKeys && type != kDerivationKeys) {
        throw Refusal{400, "\"keyType\" must be \"signingKeys\" or \"derivationKeys\""};
      }
      const std::string pem = ParsePublicKey(StringMember(body, "pubKey"), "pubKey");
      const KeyAdd added = store_.AddKey(user_id, type, pem);
      switch (added.outcome) {
        case KeyAdd::Outcome::kNoUser:
          throw Refusal{404, "no such user"};
        case KeyAdd::Outcome::kFull:
          throw Refusal{409,
                        "an account holds at most " + std::to_string(kMaxKeysPerKind) + " " + type};
        case KeyAdd::Outcome::kAdded:
          break;
      }
      Json j;
      j["index"] = added.index;
      return Ok(j);
    }
    return method_not_allowed("GET, POST");
  }

  if (parts.size() == 3 && parts[0] == "users" && parts[2] == "lockbox") {
    if (method == "PUT") {
      const std::string user_id = own_account(parts[1]);
      const Json body = ParseBody(request);
      const auto lockbox = StrictBase64Decode(StringMember(body, "lockbox"));
      // An empty string decodes to no bytes and is refused like invalid base64.
      if (!lockbox || lockbox->empty()) throw Refusal{400, "\"lockbox\" must be base64 bytes"};
      std::optional<std::string> reminder;
      // A missing reminder and a JSON null both leave it unset.
      if (auto it = body.find("reminder"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) throw Refusal{400, "\"reminder\" must be a string or null"};
        reminder = it->get<std::string>();
      }
      Json j;
      j["created"] = store_.PutLockbox(user_id, *lockbox, reminder, app, now);
      return Ok(j);
    }
    if (method == "GET") {
      // Fetching a key file needs no credentials. Abuse is bounded by the limit passed to the
      // store: 20 fetches per 600-second window.
      const std::string user_id = ParseUserId(parts[1]);
      const auto fetch =
          store_.FetchLockbox(user_id, app, now, kLockboxFetchLimit, kLockboxFetchWindow);
      switch (fetch.outcome) {
        case LockboxFetch::Outcome::kLimited:
          throw Refusal{429, "too many fetches of this key file; try again later"};
        case LockboxFetch::Outcome::kAbsent:
          throw Refusal{404, "no key file for this user"};
        case LockboxFetch::Outcome::kFound:
          break;
      }
      Json j;
      j["lockbox"] = codec::Base64Encode(fetch.lockbox);
      return Ok(j);
    }
    return method_not_allowed("GET, PUT");
  }

  if (parts.size() == 3 && parts[0] == "users" && parts[2] == "reminder") {
    if (method != "GET") return method_not_allowed("GET");
    // Reminders are readable without credentials.
    const auto reminder = store_.Reminder(ParseUserId(parts[1]));
    if (!reminder) throw Refusal{404, "no reminder for this user"};
    Json j;
    j["reminder"] = *reminder;
    return Ok(j);
  }

  if (parts.size() == 1 && parts[0] == "events") {
    if (method != "GET") return method_not_allowed("GET");
    const std::string user_id = authenticate();
    EventFilter filter;
    filter.type = RequiredQuery(request, "type");
    if (filter.type != "container" && filter.type != "keysFile") {
      throw Refusal{400, "\"type\" must be \"container\" or \"keysFile\""};
    }
    // start is parsed like authKeyIndex; when absent, the filter keeps its default start.
    if (auto start = Query(request, "start")) filter.start = ParseIndex(*start, "start");
    // An empty value means the filter is not set.
    auto optional_filter = [&](const char* name) -> std::optional<std::string> {
      auto v = Query(request, name);
      if (!v || v->empty()) return std::nullopt;
      return v;
    };
    filter.container_id = optional_filter("containerId");
    filter.container_type = optional_filter("containerType");
    filter.action = optional_filter("action");
    if (filter.action && *filter.action != "accessed" && *filter.action != "added" &&
        *filter.action != "deleted" && *filter.action != "updated") {
      throw Refusal{400, "\"action\" must be one of accessed, added, deleted, updated"};
    }
    if (filter.container_id && !CanonicalUuid(*filter.container_id)) {
      throw Refusal{400, "\"containerId\" must be a UUID"};
    }
    bool has_more = false;
    // has_more is written by the store alongside the page, whose size is bounded by
    // config_.page_size.
    const auto events = store_.Events(user_id, filter, config_.page_size, has_more);
    Json list = Json::array();
    for (const auto& e : events) list.push_back(EventJson(e));
    Json j;
    j["events"] = std::move(list);
    j["hasMore"] = has_more;
    return Ok(j);
  }

  // A path that matches no route gets 404, whatever its method.
  throw Refusal{404, "no such route"};
}

}  // namespace vimzo::sandbox
