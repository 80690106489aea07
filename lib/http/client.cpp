#include "lib/http/client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/http/read_floor.h"

namespace vimzo::http {

namespace {

constexpr char kUserAgent[] = "vimzo-http/1";
static_assert(kMaxHeaderLineBytes == CURL_MAX_HTTP_HEADER);
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kSendBufferSize = 1024 * 1024;

// Counted up in the child at every fork(): a libcurl handle made under an
// earlier count shares its open connections with another process.
std::atomic<std::uint64_t> forks{0};

void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError(ErrorKind::kOther, "libcurl could not be initialised");
    }
    pthread_atfork(nullptr, nullptr, CountFork);
  });
}

// Keeps handles that came across a fork: cleaning them up would shut their
// connections down (TLS ones with a close_notify) under the other process.
void Abandon(CURL* curl, CURLM* multi) {
  static std::mutex lock;
  static auto* abandoned = new std::vector<std::pair<CURL*, CURLM*>>();
  std::lock_guard<std::mutex> hold(lock);
  abandoned->emplace_back(curl, multi);
}

bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Whether the authority `host_part` reads as "user:password" rather than
// "host:port": what a password with an unencoded "/", "?" or "#" leaves of it.
bool LooksLikeUserInfo(std::string_view host_part) {
  if (host_part.empty() || host_part.front() == '[') return false;
  std::size_t colon = host_part.find(':');
  if (colon == std::string_view::npos || colon + 1 == host_part.size()) return false;
  std::string_view after = host_part.substr(colon + 1);
  return !std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `url` without the user-info of the authority that starts at `authority`.
std::string WithoutUserInfo(std::string_view url, std::size_t authority) {
  std::size_t authority_end = url.find_first_of("/?#", authority);
  std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  std::size_t at = host_part.rfind('@');
  if (at != std::string_view::npos) {
    at += authority;
  } else if (authority_end != std::string_view::npos && LooksLikeUserInfo(host_part)) {
    // The password ran past the authority's end: hide all up to the last "@".
    at = url.rfind('@');
    if (at == std::string_view::npos || at < authority_end) return std::string(url);
  } else {
    return std::string(url);
  }
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// A limit longer than this one is no limit in practice, and fits libcurl's
// long count of milliseconds and the clock's count of nanoseconds.
constexpr double kLongestLimitSeconds = 1e9;

long WholeMilliseconds(double seconds) {
  const double clamped = std::min(seconds, kLongestLimitSeconds);
  return std::max(1L, static_cast<long>(std::ceil(clamped * 1000)));
}

ReadFloor::Clock::duration ClockDuration(double seconds) {
  return std::chrono::duration_cast<ReadFloor::Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongestLimitSeconds)));
}

// Scheme check before libcurl sees the URL: libcurl would guess "http://"
// for a URL without one.
void CheckUrl(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    throw HttpError(ErrorKind::kInvalidUrl, "Invalid URL: it contains a NUL character");
  }
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    // Without a scheme, whatever user-info there is starts the text.
    throw HttpError(ErrorKind::kInvalidUrl,
                    "Invalid URL '" + WithoutUserInfo(url, 0) + "': No scheme supplied");
  }
  std::string_view scheme = url.substr(0, colon);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    throw HttpError(ErrorKind::kInvalidUrl,
                    "Invalid URL '" + RedactUrl(url) + "': only http and https are supported");
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

// " (GET http://host/path)": which request failed, for messages.
std::string Naming(const Request& request) {
  return " (" + request.method + " " + RedactUrl(request.url) + ")";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks share during one transfer.
struct Transfer {
  Transfer(CURL* curl, const Request& request, BodySink& sink, Response& response)
      : curl(curl),
        request(request),
        sink(sink),
        response(response),
        read_floor(ClockDuration(request.read_timeout.value_or(0))) {}

  CURL* curl;
  const Request& request;
  BodySink& sink;
  Response& response;
  // Set when a request (the first or a redirect's) is about to be sent on an
  // established connection; the header state is that of its answer.
  bool request_sent = false;
  long status = 0;
  // The blank line that ends the header block was seen: without it an
  // answer was cut off, whatever libcurl makes of the closed connection.
  bool head_complete = false;
  std::uint64_t header_bytes = 0;
  // What the block's "Content-Length" says, unless it says no usable length.
  std::optional<std::uint64_t> declared_length;
  bool length_unusable = false;
  // The block has a "Transfer-Encoding" (so its length frames nothing), a
  // "Location".
  bool coded = false;
  bool location = false;
  // LengthCheck::kNotRead: the body ended at its length, and the transfer was
  // stopped there on purpose.
  bool complete = false;
  // Of the request on its way: whether its answer began, and the bytes sent
  // and received as the last progress call counted them.
  bool answer_started = false;
  std::uint64_t transferred = 0;
  bool body_started = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t body_size = 0;
  ReadFloor read_floor;
  std::exception_ptr error;

  // The bytes the read floor counts: heads, and what was sent and received.
  std::uint64_t Moved() const { return header_bytes + transferred; }
  // A new window of the read floor, from now.
  void RestartFloor() { read_floor.Restart(Moved(), ReadFloor::Clock::now()); }
  // LengthCheck::kNotRead: the length that ends a body without chunks.
  std::optional<std::uint64_t> Framing() const { return coded ? std::nullopt : declared_length; }
  // The answer whose head just ended is the one returned, not an interim or
  // followed one.
  bool Final() const {
    return status >= 200 && !(request.follow_redirects && IsRedirect(status) && location);
  }
};

int OnRequestReady(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->request_sent = true;
  transfer->status = 0;
  transfer->head_complete = false;
  transfer->answer_started = false;
  transfer->RestartFloor();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  // Before the request is sent the connect time-out is the one that counts.
  if (!transfer->request_sent) return 0;
  transfer->transferred = static_cast<std::uint64_t>(received) + static_cast<std::uint64_t>(sent);
  if (transfer->read_floor.Update(transfer->Moved(), ReadFloor::Clock::now())) return 0;
  try {
    std::ostringstream message;
    message << "Read timed out: less than " << kReadFloorRate
            << " bytes a second moved over the read time-out of " << *transfer->request.read_timeout
            << " s" << Naming(transfer->request);
    throw HttpError(ErrorKind::kReadTimeout, message.str());
  } catch (...) {
    transfer->error = std::current_exception();
  }
  return 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A "Content-Length" that gives no length to frame the body by.
void Unusable(Transfer& transfer) {
  transfer.declared_length.reset();
  transfer.length_unusable = true;
}

HttpError NotDecimal(const Transfer& transfer) {
  // The value is the server's text, and not shown.
  return HttpError(
      ErrorKind::kInvalidLength,
      "Malformed response: its Content-Length is not a decimal number" + Naming(transfer.request));
}

// Notes a "Content-Length" value: one decimal number, or a list of the same
// one (empty items aside). Anything else leaves the body without a length to
// trust, and two different numbers say two lengths: either is a malformed
// answer, unless the request's LengthCheck leaves it to the caller.
void Declare(Transfer& transfer, std::string_view value) {
  const LengthCheck check = transfer.request.length_check;
  if (transfer.length_unusable) {
    if (check == LengthCheck::kNotRead) return;
    // After a number too large to hold, any other value is a second one.
    throw NotDecimal(transfer);
  }
  bool counted = false;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = Trim(value.substr(0, comma));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
    if (item.empty() && (counted || comma != std::string_view::npos)) {
      if (comma == std::string_view::npos) return;
      value.remove_prefix(comma + 1);
      continue;
    }
    if (item.empty() || error != std::errc() || end != item.data() + item.size()) {
      const bool decimal = !item.empty() && std::all_of(item.begin(), item.end(), IsDigit);
      if (check == LengthCheck::kNotRead || (check == LengthCheck::kByCaller && decimal)) {
        return Unusable(transfer);
      }
      throw NotDecimal(transfer);
    }
    if (transfer.declared_length && *transfer.declared_length != number) {
      if (check == LengthCheck::kNotRead) return Unusable(transfer);
      throw HttpError(
          check == LengthCheck::kEnforced ? ErrorKind::kConnection : ErrorKind::kInvalidLength,
          "Malformed response: conflicting Content-Length values " +
              std::to_string(*transfer.declared_length) + " and " + std::to_string(number) +
              Naming(transfer.request));
    }
    transfer.declared_length = number;
    counted = true;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  Response& response = transfer->response;
  try {
    if (!transfer->answer_started) {
      // The server began to answer: from here on the floor bounds its rate.
      transfer->answer_started = true;
      transfer->RestartFloor();
    }
    transfer->header_bytes += line.size();
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one (100) or a redirect hop came before.
      response.headers.clear();
      transfer->head_complete = false;
      transfer->declared_length.reset();
      transfer->length_unusable = transfer->coded = transfer->location = false;
      std::string_view rest = Trim(line);
      std::size_t first = rest.find(' ');
      std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
      response.reason =
          second == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(second)));
      transfer->status =
          first == std::string_view::npos
              ? 0
              : std::strtol(std::string(rest.substr(first + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      transfer->head_complete = true;
      // Unread by libcurl, an empty body without chunks ends here.
      if (transfer->request.length_check == LengthCheck::kNotRead && transfer->Final() &&
          transfer->Framing() == std::uint64_t{0}) {
        transfer->complete = true;
        return 0;
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded continuation of the previous header.
      if (!response.headers.empty()) {
        std::string& value = response.headers.back().second;
        value += ' ';
        value += Trim(line);
      }
    } else {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
        const std::string& name = response.headers.back().first;
        if (EqualsIgnoreCase(name, "Content-Length")) {
          Declare(*transfer, response.headers.back().second);
        } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
          transfer->coded = true;
        } else if (EqualsIgnoreCase(name, "Location")) {
          transfer->location = true;
        }
      }
    }
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;
  }
  return size * count;
}

// Checks the body against its announced length and the request's limit
// before the sink sees it, so that neither can make the client hold more.
// False once a body that libcurl does not frame is whole.
bool TakeBody(Transfer& transfer, ByteView chunk) {
  const Request& request = transfer.request;
  if (!transfer.body_started) {
    transfer.body_started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl frames a chunked body by its chunks and reports no length for
    // it; one that also declares a length is held to that one, unless the
    // caller judges the length.
    switch (request.length_check) {
      case LengthCheck::kEnforced:
        transfer.announced =
            length >= 0 ? std::optional<std::uint64_t>(length) : transfer.declared_length;
        break;
      case LengthCheck::kByCaller:
        if (length >= 0) transfer.announced = length;
        break;
      case LengthCheck::kNotRead:
        transfer.announced = transfer.Framing();
        break;
    }
    if (transfer.announced && request.max_body_size &&
        *transfer.announced > *request.max_body_size) {
      throw HttpError(ErrorKind::kBodyTooLarge,
                      "The response body of " + std::to_string(*transfer.announced) +
                          " bytes is longer than the limit of " +
                          std::to_string(*request.max_body_size) + " bytes" + Naming(request));
    }
    transfer.sink.Begin(transfer.announced);
  }
  const bool framed_here = request.length_check == LengthCheck::kNotRead && transfer.announced;
  if (framed_here) {
    // What follows the body on the connection belongs to no answer.
    chunk = chunk.first(
        std::min<std::uint64_t>(chunk.size(), *transfer.announced - transfer.body_size));
  }
  transfer.body_size += chunk.size();
  // Only a chunked body can outgrow its Content-Length: a server that sends
  // both is not to be trusted with either.
  if (transfer.announced && transfer.body_size > *transfer.announced) {
    throw HttpError(ErrorKind::kConnection,
                    "The response body is longer than its Content-Length of " +
                        std::to_string(*transfer.announced) + " bytes" + Naming(request));
  }
  if (request.max_body_size && transfer.body_size > *request.max_body_size) {
    throw HttpError(ErrorKind::kBodyTooLarge, "The response body is longer than the limit of " +
                                                  std::to_string(*request.max_body_size) +
                                                  " bytes" + Naming(request));
  }
  transfer.sink.Append(chunk);
  return !(framed_here && transfer.body_size == *transfer.announced);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    if (!TakeBody(*transfer, {reinterpret_cast<const std::uint8_t*>(data), size * count})) {
      transfer->complete = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    transfer->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// The error for a transfer that libcurl ended with `code`.
HttpError Failure(CURLcode code, const Transfer& transfer, const char* error_text) {
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::kInvalidUrl;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Either a redirect to a scheme other than http/https, or an answer
      // whose status line is no HTTP/1.x one: the URL was fine then.
      if (transfer.head_complete && IsRedirect(transfer.status)) {
        kind = ErrorKind::kInvalidUrl;
      } else {
        kind = ErrorKind::kConnection;
        detail = "Malformed response: " + detail;
      }
      break;
    case CURLE_OUT_OF_MEMORY:
      // libcurl's way of refusing a header line past its limit.
      if (transfer.request_sent && !transfer.head_complete) {
        kind = ErrorKind::kConnection;
        detail = "A response header line is longer than the limit of " +
                 std::to_string(kMaxHeaderLineBytes) + " bytes";
      }
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = ErrorKind::kTooManyRedirects;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The read time-out is ours (OnProgress); libcurl times out connections only.
      kind = ErrorKind::kConnectTimeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      kind = ErrorKind::kSsl;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
      // libcurl refuses a length it cannot read before the header callback
      // sees the line.
      kind = ErrorKind::kConnection;
      if (detail.starts_with("Invalid Content-Length")) {
        kind = ErrorKind::kInvalidLength;
        detail = "Malformed response: " + detail;
      }
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      kind = ErrorKind::kConnection;
      break;
    default:
      break;
  }
  return HttpError(kind, detail + Naming(transfer.request));
}

void CheckRequest(const Request& request) {
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), IsTokenChar)) {
    throw InvalidInput("Invalid HTTP method: it must be a non-empty token");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      throw InvalidInput("Invalid header name: it must be a non-empty token");
    }
    if (HasLineBreakOrNul(value)) {
      throw InvalidInput("Invalid value of header " + name + ": it holds CR, LF or NUL");
    }
  }
  if (request.basic_auth) {
    // Shown nowhere, not even in this message.
    if (request.basic_auth->first.find('\0') != std::string::npos ||
        request.basic_auth->second.find('\0') != std::string::npos) {
      throw InvalidInput("Invalid credentials: they contain a NUL character");
    }
  }
  for (const auto& limit : {request.connect_timeout, request.read_timeout}) {
    if (limit && (!std::isfinite(*limit) || *limit < 0)) {
      throw InvalidInput("Invalid timeout: it must be a finite number of seconds, at least 0");
    }
  }
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

}  // namespace

// One easy handle run by a multi handle of its own, which keeps the
// connections: the transfer is driven here, so that it can be stopped while
// it waits.
struct Client::Handle {
  Handle()
      : curl(curl_easy_init()),
        multi(curl_multi_init()),
        forks_seen(forks.load(std::memory_order_relaxed)) {
    if (curl == nullptr || multi == nullptr) {
      curl_easy_cleanup(curl);
      curl_multi_cleanup(multi);
      throw HttpError(ErrorKind::kOther, "libcurl handle not created");
    }
  }
  ~Handle() {
    if (Forked()) {
      Abandon(curl, multi);
    } else {
      curl_easy_cleanup(curl);
      curl_multi_cleanup(multi);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Forked() const { return forks_seen != forks.load(std::memory_order_relaxed); }

  CURL* curl;
  CURLM* multi;
  std::uint64_t forks_seen;
};

namespace {

// Runs the transfer of `curl` on `multi` to its end, asking `should_stop` on
// the way. False when it said stop; otherwise `code` is the transfer's result.
bool Run(CURLM* multi, const Request& request, CURLcode& code) {
  using Clock = std::chrono::steady_clock;
  const auto& should_stop = request.should_stop;
  // Without a question to ask, libcurl's own timers wake the loop.
  constexpr long kIdleWaitMs = 1000;
  Clock::time_point next_check = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK) throw HttpError(ErrorKind::kOther, curl_multi_strerror(status));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        code = message->data.result;
        return true;
      }
    }
    long wait_ms = kIdleWaitMs;
    if (should_stop) {
      const Clock::time_point now = Clock::now();
      if (now >= next_check) {
        if (should_stop()) return false;
        next_check = now + kStopCheckInterval;
      }
      wait_ms = std::max<long>(
          1, std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()).count());
    }
    status = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (status != CURLM_OK) throw HttpError(ErrorKind::kOther, curl_multi_strerror(status));
  }
}

}  // namespace

void StringSink::Begin(std::optional<std::uint64_t> expected_size) {
  // A reservation is only a hint; a server may announce more than it sends.
  if (expected_size && *expected_size <= (std::uint64_t{1} << 30)) body_.reserve(*expected_size);
}

void StringSink::Append(ByteView chunk) { body_.append(AsChars(chunk)); }

Client::Client() {
  GlobalInit();
  handle_ = std::make_unique<Handle>();
}

Client::~Client() = default;

Response Client::Perform(const Request& request, BodySink& sink) {
  CheckUrl(request.url);
  CheckRequest(request);

  // In a forked child the connections are the parent's: start afresh.
  if (handle_->Forked()) handle_ = std::make_unique<Handle>();
  CURL* curl = handle_->curl;
  // The connections stay with the multi handle, so the next request reuses them.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {0};
  Response response;
  Transfer transfer(curl, request, sink, response);

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form
  // type that libcurl would add to a body the caller did not type.
  if (!HasHeader(request.headers, "Expect")) Append(headers, "Expect:");
  if (!HasHeader(request.headers, "Content-Type")) Append(headers, "Content-Type:");
  // Unread by libcurl, a length frames no followed redirect's body: the
  // server's close does. The connection is not kept anyway.
  if (request.length_check == LengthCheck::kNotRead && !HasHeader(request.headers, "Connection")) {
    Append(headers, "Connection: close");
  }

  static const std::uint8_t kEmpty[1] = {0};
  const bool sends_body =
      request.body.has_value() || (request.method != "GET" && request.method != "HEAD");
  ByteView body = request.body.value_or(ByteView());

  auto set = [&](CURLoption option, auto value) {
    CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) throw HttpError(ErrorKind::kOther, curl_easy_strerror(code));
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  if (curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    throw HttpError(ErrorKind::kInvalidUrl, "Invalid URL '" + RedactUrl(request.url) + "'");
  }
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  // Configuration comes from the caller only, never from proxy variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_USERAGENT, kUserAgent);
  // A larger receive buffer only speeds large bodies up; libcurl refuses
  // to change it on a handle whose last transfer failed early, so it is a hint.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  set(CURLOPT_HTTPHEADER, headers.get());
  if (request.length_check == LengthCheck::kNotRead) set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &transfer);

  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !sends_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
  }

  if (request.basic_auth) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.basic_auth->first.c_str());
    set(CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  // Credentials stay with the host they were given for.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));

  if (request.connect_timeout) {
    // 0 would mean libcurl's default; the shortest wait it takes is 1 ms.
    set(CURLOPT_CONNECTTIMEOUT_MS, WholeMilliseconds(*request.connect_timeout));
  }
  set(CURLOPT_PREREQFUNCTION, OnRequestReady);
  set(CURLOPT_PREREQDATA, &transfer);
  if (request.read_timeout) {
    set(CURLOPT_XFERINFOFUNCTION, OnProgress);
    set(CURLOPT_XFERINFODATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
  }

  switch (request.verify.mode) {
    case VerifyMode::kSystemStore:
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case VerifyMode::kCaFile:
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      set(CURLOPT_CAINFO, request.verify.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      break;
    case VerifyMode::kOff:
      set(CURLOPT_SSL_VERIFYPEER, 0L);
      set(CURLOPT_SSL_VERIFYHOST, 0L);
      break;
  }

  CURLM* multi = handle_->multi;
  if (CURLMcode added = curl_multi_add_handle(multi, curl); added != CURLM_OK) {
    throw HttpError(ErrorKind::kOther, curl_multi_strerror(added));
  }
  CURLcode code = CURLE_OK;
  bool finished;
  {
    // Taken off however the transfer ends: one taken off before its end
    // closes its connection rather than leave it for the next request. The
    // slist and error buffer die with this frame; libcurl must not keep them.
    struct Detach {
      CURLM* multi;
      CURL* curl;
      ~Detach() {
        curl_multi_remove_handle(multi, curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      }
    } detach{multi, curl};
    finished = Run(multi, request, code);
  }
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (!finished) throw HttpError(ErrorKind::kStopped, "The request was stopped" + Naming(request));
  if (code != CURLE_OK && !(transfer.complete && code == CURLE_WRITE_ERROR)) {
    throw Failure(code, transfer, error_text);
  }
  if (!transfer.head_complete) {
    throw HttpError(
        ErrorKind::kConnection,
        "The connection closed before the end of the response header block" + Naming(request));
  }
  if (request.length_check == LengthCheck::kNotRead && !transfer.complete && transfer.Final() &&
      request.method != "HEAD" && transfer.status != 204 && transfer.status != 304) {
    // Read to the connection's end, a body may still fall short of its length.
    if (const auto length = transfer.Framing(); length && transfer.body_size < *length) {
      throw HttpError(
          ErrorKind::kConnection,
          "The connection closed before the end of the response body" + Naming(request));
    }
  }
  if (!transfer.body_started) sink.Begin(0);

  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  return response;
}

Response ClientPool::Perform(const Request& request, BodySink& sink) {
  std::unique_ptr<Client> client;
  std::uint64_t closings;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closings = closings_;
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) client = std::make_unique<Client>();
  // Given back however the request ends: a Client stays usable after any
  // error. The room is reserved, so giving back never allocates.
  struct GiveBack {
    ClientPool& pool;
    std::unique_ptr<Client>& client;
    std::uint64_t closings;
    ~GiveBack() {
      std::lock_guard<std::mutex> hold(pool.lock_);
      if (closings == pool.closings_ && pool.idle_.size() < kMaxIdleClients) {
        pool.idle_.push_back(std::move(client));
      }
    }
  } give_back{*this, client, closings};
  return client->Perform(request, sink);
}

ClientPool::ClientPool() { idle_.reserve(kMaxIdleClients); }

void ClientPool::Close() {
  std::vector<std::unique_ptr<Client>> closing;
  closing.reserve(kMaxIdleClients);
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++closings_;
    std::move(idle_.begin(), idle_.end(), std::back_inserter(closing));
    idle_.clear();
  }
}

std::string FormEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string AppendQuery(std::string_view url, const HeaderList& params) {
  if (params.empty()) return std::string(url);
  std::size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(base);
  char separator = '?';
  if (std::size_t query = base.find('?'); query != std::string_view::npos) {
    // Keep a query the URL already has; "?" or "...&" already end in a separator.
    separator = (query + 1 == base.size() || base.back() == '&') ? '\0' : '&';
  }
  for (const auto& [name, value] : params) {
    if (separator != '\0') out += separator;
    separator = '&';
    out += FormEncode(name);
    out += '=';
    out += FormEncode(value);
  }
  out += fragment;
  return out;
}

std::string RedactUrl(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  return WithoutUserInfo(url, scheme_end + 3);
}

}  // namespace vimzo::http
