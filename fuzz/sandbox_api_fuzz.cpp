// The sandbox's request handling over one API kept across runs, with one
// registered, logged-in user so that the signed routes are reachable. The
// input reads like a request: "<method> <path>", then "?name=value" query
// lines and "name: value" header lines, an empty line and the body. Bytes
// 0x01-0x08 in the path stand for the route names, "{id}" for the user's id.
// Without an "x-vimzo-api-key" line the right key is sent. An authorization
// of "signed [time]" is signed with the user's key, one of "b64 <text>" is
// "Basic " and the base64 of the text, with "{token}" standing for the
// user's token. Whatever the request, the answer is 2xx or 4xx, a 200 has a
// JSON body and a refusal a JSON body with "error".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/codec/base64.h"
#include "lib/crypto/ec_key.h"
#include "sandbox/api.h"

namespace {

namespace sandbox = vimzo::sandbox;
namespace codec = vimzo::codec;
namespace crypto = vimzo::crypto;

// State that only grows (replayed ids, challenges, users made from seeds)
// is dropped with the whole API this often.
constexpr int kRunsPerApi = 4096;
constexpr sandbox::Micros kNow = 1797094800LL * sandbox::kMicrosPerSecond;

void Check(bool condition) {
  if (!condition) std::abort();
}

class FixedClock : public sandbox::Clock {
 public:
  sandbox::Micros Now() const override { return kNow; }
};

std::string B64(std::string_view text) { return codec::Base64Encode(vimzo::AsBytes(text)); }

// One key pair for every world: generating keys would dominate the runs
// after a fuzzed request deletes the user.
const crypto::EcPrivateKey& SigningKey() {
  static const auto key = crypto::EcPrivateKey::Generate(crypto::kP384GroupName);
  return key;
}

struct World {
  FixedClock clock;
  sandbox::Store store{""};
  sandbox::Api api{store, clock, sandbox::ApiConfig{}};
  const crypto::EcPrivateKey& signing = SigningKey();
  std::string user_id;
  std::string token;
  int runs = 0;

  World() {
    const std::string pem = signing.PublicKey().ToPem();
    user_id = store.CreateUser(pem, pem);
    token = sandbox::NewToken();
    store.PutToken(sandbox::TokenHash(token), {user_id, 0, kNow + 3600 * sandbox::kMicrosPerSecond},
                   kNow);
  }

  // What the session sends: the token, the time text and a signature over
  // both and the request id.
  std::string Signed(const std::string& time_text, const std::string& request_id) const {
    const std::string user = token + "," + B64(time_text);
    const std::string signature =
        codec::Base64Encode(signing.SignSha384(vimzo::AsBytes(user + request_id)));
    return "Basic " + B64(user + ":" + signature);
  }
};

std::unique_ptr<World> world;
std::uint64_t serial = 0;

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Path(std::string_view raw, const World& w) {
  static constexpr const char* kNames[] = {"users",    "me",   "keys",  "lockbox",
                                           "reminder", "time", "login", "events"};
  std::string path;
  for (char c : raw) {
    if (c >= 1 && c <= 8) {
      path += kNames[c - 1];
    } else {
      path += c;
    }
  }
  ReplaceAll(path, "{id}", w.user_id);
  return path;
}

sandbox::ApiRequest Decode(std::string_view input, const World& w) {
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  sandbox::ApiRequest request;
  auto next_line = [&input]() {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return line;
  };
  const std::string_view first = next_line();
  const auto space = first.find(' ');
  const std::string_view method = first.substr(0, space);
  request.method = kMethods[method.size() % std::size(kMethods)];
  for (const char* m : kMethods) {
    if (method == m) request.method = m;
  }
  if (space != std::string_view::npos) request.path = Path(first.substr(space + 1), w);

  bool api_key = false;
  while (!input.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    if (line[0] == '?') {
      const auto eq = line.find('=');
      std::string value(eq == std::string_view::npos ? "" : line.substr(eq + 1));
      ReplaceAll(value, "{id}", w.user_id);
      request.query.emplace_back(std::string(line.substr(1, eq - 1)), std::move(value));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    api_key |= name == "x-vimzo-api-key";
    request.headers[name] = std::string(value);
  }
  request.body = std::string(input);
  if (!api_key) request.headers["x-vimzo-api-key"] = sandbox::kDefaultApiKey;

  auto auth = request.headers.find("authorization");
  if (auth != request.headers.end()) {
    std::string& value = auth->second;
    if (value.rfind("signed", 0) == 0) {
      auto& id = request.headers["x-request-id"];
      if (id.empty()) id = "fuzz-" + std::to_string(++serial);
      std::string time_text = value.size() > 7 ? value.substr(7) : std::string();
      if (time_text.empty()) time_text = sandbox::FormatTime(kNow);
      value = w.Signed(time_text, id);
    } else if (value.rfind("b64 ", 0) == 0) {
      std::string text = value.substr(4);
      ReplaceAll(text, "{token}", w.token);
      value = "Basic " + B64(text);
    }
  }
  return request;
}

}  // namespace

// The API's state outlives each run by design, so libFuzzer's per-run leak
// check fires on nearly every run and its heap scan slows fuzzing twentyfold;
// it is off unless asked for on the command line.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  for (char* arg : args) {
    if (std::string_view(arg).rfind("-detect_leaks=", 0) == 0) return 0;
  }
  static char no_leak_checks[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leak_checks);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!world || world->runs >= kRunsPerApi || !world->store.UserExists(world->user_id)) {
    world.reset();
    world = std::make_unique<World>();
  }
  ++world->runs;
  const sandbox::ApiRequest request =
      Decode(std::string_view(reinterpret_cast<const char*>(data), size), *world);
  const sandbox::ApiAnswer answer = world->api.Handle(request);
  const bool success = answer.status >= 200 && answer.status < 300;
  Check(success || (answer.status >= 400 && answer.status < 500));
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  Check(!body.is_discarded());
  if (!success) Check(body.is_object() && body.contains("error") && body["error"].is_string());
  return 0;
}
