// A small HTTP/1.1 client over libcurl: one request at a time per Client,
// connections kept between requests, the body handed to a sink as it arrives.
#ifndef VIMZO_LIB_HTTP_CLIENT_H_
#define VIMZO_LIB_HTTP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/bytes.h"
#include "lib/error.h"

namespace vimzo::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kMaxRedirects = 5;
// The longest response header line taken (libcurl's own limit).
inline constexpr std::size_t kMaxHeaderLineBytes = 100 * 1024;

enum class ErrorKind {
  kConnection,      // refused, reset, name not resolved, an answer cut off or malformed
  kConnectTimeout,  // no connection (TLS handshake included) within the connect time-out
  kReadTimeout,     // less than kReadFloorBytes moved within the read time-out
  kSsl,             // handshake failed or the certificate was not verified
  kInvalidUrl,      // malformed URL or a scheme other than http/https
  kTooManyRedirects,
  kBodyTooLarge,  // the body of the answer is longer than the request's limit
  kOther,
};

// A request that did not end in a response. The message never holds a
// credential: URLs in it are shown without their user-info part.
class HttpError : public Error {
 public:
  HttpError(ErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

enum class VerifyMode { kSystemStore, kCaFile, kOff };

struct Verify {
  VerifyMode mode = VerifyMode::kSystemStore;
  std::string ca_file;  // for kCaFile
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // Read in place while the request runs; null sends no body (but
  // "Content-Length: 0" for methods other than GET and HEAD).
  std::optional<ByteView> body;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Seconds; nullopt = no limit. The connect time-out bounds name lookup,
  // the TCP connection and the TLS handshake; the read time-out, from then
  // on, each period in which less than kReadFloorBytes move (read_floor.h).
  std::optional<double> connect_timeout = 10.0;
  std::optional<double> read_timeout = 60.0;
  // The longest body of the final answer taken; nullopt = no limit.
  std::optional<std::uint64_t> max_body_size;
  Verify verify;
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  std::string reason;
  HeaderList headers;  // of the final response, in the order received
  std::string url;     // the final URL
};

// Receives the body of the final response. Errors it throws abort the
// transfer and reach the caller of Perform unchanged.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first byte; `expected_size` is the announced length, if any.
  // The body never runs past it: a longer one fails the transfer.
  virtual void Begin(std::optional<std::uint64_t> expected_size) = 0;
  virtual void Append(ByteView chunk) = 0;
};

class StringSink : public BodySink {
 public:
  void Begin(std::optional<std::uint64_t> expected_size) override;
  void Append(ByteView chunk) override;
  std::string& body() { return body_; }

 private:
  std::string body_;
};

// One connection cache. Not safe for concurrent use: callers serialise.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws HttpError for a failed transfer and InvalidInput for a request
  // that cannot be sent as given (bad method, header or credentials).
  Response Perform(const Request& request, BodySink& sink);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// application/x-www-form-urlencoded: A-Z a-z 0-9 - . _ ~ kept, blank as "+",
// every other byte as %XX in upper case.
std::string FormEncode(std::string_view bytes);

// `url` with `params` form-encoded and appended to its query (before any
// fragment), in the order given.
std::string AppendQuery(std::string_view url, const HeaderList& params);

// `url` without a "user:password@" part, for messages.
std::string RedactUrl(std::string_view url);

}  // namespace vimzo::http

#endif  // VIMZO_LIB_HTTP_CLIENT_H_
