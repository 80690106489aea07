// A small HTTP/1.1 client over libcurl: one request at a time per Client,
// connections kept between requests, the body handed to a sink as it arrives;
// and a pool of Clients for requests from several threads at once.
#ifndef VIMZO_LIB_HTTP_CLIENT_H_
#define VIMZO_LIB_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// How often a running request asks its `should_stop`, at most.
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

enum class ErrorKind {
  kConnection,      // refused, reset, name not resolved, an answer cut off or malformed
  kInvalidLength,   // malformed too: a "Content-Length" that is not a decimal number
  kConnectTimeout,  // no connection (TLS handshake included) within the connect time-out
  kReadTimeout,     // less than kReadFloorRate bytes a second over a read time-out
  kSsl,             // handshake failed or the certificate was not verified
  kInvalidUrl,      // malformed URL or a scheme other than http/https
  kTooManyRedirects,
  kBodyTooLarge,  // the body of the answer is longer than the request's limit
  kStopped,       // the request's `should_stop` said so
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

// What the answer's "Content-Length" is held to.
enum class LengthCheck {
  // It frames and bounds the body: a value that is no decimal number (or is
  // too large) is kInvalidLength, two different values and a chunked body
  // that runs past it kConnection.
  kEnforced,
  // The caller compares it with the body: a chunked body is taken whole and a
  // value too large for 64 bits leaves the body to end with the connection;
  // a value that is no decimal number, or two different values, are
  // kInvalidLength.
  kByCaller,
  // Never refused: a body without chunks ends after the length of a valid
  // value, or with the connection; a chunked one with its chunks. Such an
  // answer's connection is not reused.
  kNotRead,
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
  // on, the wait for the answer and each window in which less than
  // kReadFloorRate bytes a second move (read_floor.h).
  std::optional<double> connect_timeout = 10.0;
  std::optional<double> read_timeout = 60.0;
  // The longest body of the final answer taken; nullopt = no limit.
  std::optional<std::uint64_t> max_body_size;
  Verify verify;
  bool follow_redirects = true;
  LengthCheck length_check = LengthCheck::kEnforced;
  // Asked on the performing thread about every kStopCheckInterval while the
  // request runs, also while it waits for the network; true ends it with
  // kStopped, and its connection is not reused. What it throws ends the
  // request too and reaches the caller of Perform unchanged.
  std::function<bool()> should_stop;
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
// A Client that crossed a fork() into a child leaves the connections it
// shares with the parent alone there (neither used nor shut down) and opens
// its own.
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

// The idle Clients a pool keeps; more are dropped as their requests end.
inline constexpr std::size_t kMaxIdleClients = 8;

// Clients for requests from any number of threads. A request takes the idle
// Client used last (whose connections are the likeliest to be open) or a new
// one and gives it back when it ends, so requests of different threads run at
// once, one thread's requests in turn reuse one connection, and a thread that
// ends leaves nothing behind.
class ClientPool {
 public:
  ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // As Client::Perform; safe to call from several threads at once.
  Response Perform(const Request& request, BodySink& sink);
  // Drops the idle Clients with their connections; those in use are dropped
  // when their requests end. A later request opens new connections.
  void Close();

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Client>> idle_;
  std::uint64_t closings_ = 0;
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
