// The JSON routes of the server as plain functions of a request, so that
// they can be driven without a socket. The object store lives in objects.h.
#ifndef VIMZO_SANDBOX_API_H_
#define VIMZO_SANDBOX_API_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/clock.h"
#include "sandbox/credentials.h"
#include "sandbox/store.h"

namespace vimzo::sandbox {

inline constexpr std::size_t kJsonBodyLimit = std::size_t{1} << 20;
inline constexpr int kLockboxFetchLimit = 20;
inline constexpr Micros kLockboxFetchWindow = 600 * kMicrosPerSecond;
inline constexpr char kDefaultApiKey[] = "test-api-key";

struct ApiConfig {
  std::vector<std::string> api_keys{kDefaultApiKey};
  Micros token_lifetime = 3600 * kMicrosPerSecond;
  std::size_t page_size = 100;
  Micros credential_window = kDefaultCredentialWindow;
};

struct ApiRequest {
  std::string method;  // upper case
  std::string path;    // decoded, without the leading "/"
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

struct ApiAnswer {
  int status = 200;
  std::string body;        // JSON
  std::string allow = {};  // a 405's "Allow": the methods its path takes
};

class Api {
 public:
  Api(Store& store, const Clock& clock, ApiConfig config);

  // Never throws for anything a client sends: refusals are 4xx with
  // {"error": ...}; only the database, failing or full, gives a 5xx.
  ApiAnswer Handle(const ApiRequest& request);

  bool ApiKeyKnown(const std::string& key) const;

 private:
  ApiAnswer Route(const ApiRequest& request);

  Store& store_;
  const Clock& clock_;
  ApiConfig config_;
  ChallengeBook challenges_;
  CredentialVerifier verifier_;
};

std::string ErrorBody(const std::string& message);

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_API_H_
