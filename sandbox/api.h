// The JSON routes of the server as plain functions of a request, so that
// they can be driven without a socket. The object store lives in objects.h.
#ifndef VIMZO_SANDBOX_API_H_
#define VIMZO_SANDBOX_API_H_

#include <cstdint>
#include <map>
#include <memory>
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

// A request whose credentials hold, waiting for its request id to be
// stored before it is acted on.
struct ApiResume {
  Verdict verdict;
};

struct ApiAnswer {
  int status = 200;
  std::string body;        // JSON
  std::string allow = {};  // a 405's "Allow": the methods its path takes
  // Set instead of an answer by HandleAsync: the request waits for
  // resume->verdict.stored.
  std::shared_ptr<const ApiResume> resume = {};
};

class Api {
 public:
  Api(Store& store, const Clock& clock, ApiConfig config);

  // Never throws for anything a client sends: refusals are 4xx with
  // {"error": ...}; only the database, failing or full, gives a 5xx.
  // A request with credentials is acted on once its request id is stored,
  // which this waits for.
  ApiAnswer Handle(const ApiRequest& request);
  // As Handle, but where Handle would wait, answers with `resume` set:
  // call it again with that once resume->verdict.stored is done.
  ApiAnswer HandleAsync(const ApiRequest& request, const ApiResume* resumed);
  // Stores the request ids used so far and stops: no StoredUses callback
  // runs after it. Only requests without credentials may follow.
  void Stop() { verifier_.Stop(); }

  bool ApiKeyKnown(const std::string& key) const;

 private:
  ApiAnswer Route(const ApiRequest& request, const ApiResume* resumed);

  Store& store_;
  const Clock& clock_;
  ApiConfig config_;
  ChallengeBook challenges_;
  CredentialVerifier verifier_;
};

std::string ErrorBody(const std::string& message);

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_API_H_
