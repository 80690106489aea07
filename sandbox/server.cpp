#include "sandbox/server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "sandbox/api.h"
#include "sandbox/clock.h"
#include "sandbox/http_request.h"
#include "sandbox/objects.h"
#include "sandbox/store.h"

namespace vimzo::sandbox {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

constexpr char kJson[] = "application/json";
constexpr char kOctets[] = "application/octet-stream";
// Reads are small while a head arrives, so that thousands of idle
// connections cost little; bodies come in bigger reads.
constexpr std::size_t kHeadRead = 4 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;
constexpr std::size_t kBufferLimit = kHeaderLimit + kBodyRead;
constexpr std::size_t kObjectChunk = 64 * 1024;
// Send buffers, in the bytes the kernel may hold (twice SO_SNDBUF, as it
// doubles what it is given). Autotuning would grow each to tcp_wmem's
// maximum (4 MiB by default), all of which a client that reads nothing
// holds. Every connection has the base one, room for an answer of up to
// kStreamThreshold; a longer answer streams: its connection takes a bigger
// buffer out of the pool that all streams share (--stream-buffers), the
// most while the pool is roomy, so that one reader alone goes at full speed,
// and less the fuller it is, down to the least; with less than that left,
// the answer is 503.
constexpr std::uint64_t kBaseSendBuffer = 64 * 1024;
constexpr std::uint64_t kStreamThreshold = 64 * 1024;
constexpr std::uint64_t kMostSendBuffer = 1024 * 1024;
constexpr std::uint64_t kLeastSendBuffer = 64 * 1024;
constexpr std::uint64_t kPoolShare = 16;  // a stream takes at most this part of what is free
// JSON answers over kStreamThreshold hold their bytes until the kernel has
// taken them all; together at most this part of the pool (503 beyond).
constexpr std::uint64_t kUnsentShare = 4;
// While the kernel still holds bytes of a connection that is done, it is
// looked at again after this long, doubled each time up to the longest.
constexpr auto kTailPoll = std::chrono::milliseconds(10);
constexpr auto kLongestTailPoll = std::chrono::milliseconds(500);
// The body of a request refused before it was read is read and dropped up
// to this size, so that the connection stays open; a bigger one ends it.
constexpr std::uint64_t kDiscardLimit = 64 * 1024;
// A connection's last answer is followed by this long a wait for the peer
// to close, so that closing with its input unread cannot reset the answer
// away before the peer reads it.
constexpr auto kLinger = std::chrono::seconds(1);
// Connections beyond the cap that are answered 503 and lingered on; past
// this many they are closed at once.
constexpr int kMaxRefusing = 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Once open connections fall to half a peak of at least this many, the
// allocator gives its free pages back to the system, a little later so that
// one trim takes the whole crowd that is leaving.
constexpr int kGiveBackPeak = 256;
constexpr auto kGiveBackDelay = std::chrono::seconds(1);
// File descriptors kept free beyond two per connection (its socket and an
// object file) for the database and the object directories.
constexpr rlim_t kSpareFiles = 64;
// TLS 1.2 with ECDHE and AEAD suites only (no CBC, against LUCKY13); TLS 1.3
// has nothing else.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

const HttpRefusal kBadObjectPath{400, "object path must be relative, without \".\" or \"..\""};
const HttpRefusal kTooLarge{413, "body too large"};
const HttpRefusal kBusy{503, "too many large answers under way; try again later"};

HttpRefusal ObjectRefusal(ObjectOutcome outcome) {
  switch (outcome) {
    case ObjectOutcome::kBadPath:
      return kBadObjectPath;
    case ObjectOutcome::kNotFound:
      return {404, "no such object"};
    case ObjectOutcome::kClash:
      return {409, "object path clashes with another object"};
    case ObjectOutcome::kFull:
      return {507, "object store is full"};
    case ObjectOutcome::kOk:
    case ObjectOutcome::kStorageFailed:
      break;
  }
  return {507, "cannot store the object"};
}

// The "Date" of answers, written once a second per thread.
std::string_view HttpDate() {
  thread_local time_t cached = -1;
  thread_local char text[64];
  thread_local std::size_t size = 0;
  const time_t now = time(nullptr);
  if (now != cached) {
    struct tm parts;
    gmtime_r(&now, &parts);
    size = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached = now;
  }
  return {text, size};
}

// Status line and header block of an answer. Answers are never compressed,
// whatever the request accepts, so that secrets in them cannot leak
// through their compressed length.
void AppendHead(std::string& out, int status, std::string_view type, std::uint64_t length,
                bool keep_alive, int version, std::string_view extra) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\nDate: ";
  out += HttpDate();
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\n";
  out += extra;
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// The routes take these methods; no route takes any other.
bool IsRouteMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE" ||
         method == "PATCH";
}

// Takes `amount` out of `used` unless that would pass `limit`.
bool TakeWithin(std::atomic<std::uint64_t>& used, std::uint64_t amount, std::uint64_t limit) {
  std::uint64_t seen = used.load();
  do {
    if (amount > limit || seen > limit - amount) return false;
  } while (!used.compare_exchange_weak(seen, seen + amount));
  return true;
}

// What every connection shares.
struct Core {
  Api& api;
  ObjectRoot& objects;
  Steady::duration header_timeout;
  std::uint64_t min_rate;                   // bytes per second
  std::uint64_t stream_pool;                // send buffers that streams may take together
  std::atomic<std::uint64_t> streaming{0};  // of which taken
  std::atomic<std::uint64_t> unsent{0};     // bytes of long JSON answers not yet sent
  std::atomic<int> open{0};
  std::atomic<int> refusing{0};
  std::atomic<int> peak{0};  // most connections open since memory was given back

  // Counts an accepted connection; false when the server is full.
  bool Open(int max) {
    const int now = open.fetch_add(1) + 1;
    if (now > max) {
      open.fetch_sub(1);
      return false;
    }
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return true;
  }

  // A connection's buffers (some 90 KiB over TLS) lie between long-lived
  // small blocks, and glibc gives a heap's memory back to the system only
  // from its top: without a trim, what a crowd of connections took stays
  // taken after it left, and grows with each crowd as the gaps fragment.
  // malloc_trim releases the free pages wherever they lie.
  void Closed() {
    const int now = open.fetch_sub(1) - 1;
    const int seen = peak.load();
    if (give_back == nullptr || seen < kGiveBackPeak || now > seen / 2 ||
        give_back_due.exchange(true))
      return;
    net::post(give_back->get_executor(), [this] {
      give_back->expires_after(kGiveBackDelay);
      give_back->async_wait([this](const error_code& ec) {
        if (ec) return;
        malloc_trim(0);
        peak = open.load();
        give_back_due = false;
      });
    });
  }

  // A send buffer for a stream, a share of what the pool has free; 0 when
  // that is less than the least.
  std::uint64_t TakeSendBuffer() {
    std::uint64_t seen = streaming.load();
    while (true) {
      const std::uint64_t free = stream_pool > seen ? stream_pool - seen : 0;
      if (free < kLeastSendBuffer) return 0;
      const std::uint64_t size = std::clamp(free / kPoolShare, kLeastSendBuffer, kMostSendBuffer);
      if (streaming.compare_exchange_weak(seen, seen + size)) return size;
    }
  }

  net::steady_timer* give_back = nullptr;  // on the first loop; null once it is gone
  std::atomic<bool> give_back_due{false};
};

class AppendSink final : public BodySink {
 public:
  bool Write(std::string_view bytes) override {
    out->append(bytes);
    return true;
  }
  std::string* out = nullptr;
};

class DropSink final : public BodySink {
 public:
  bool Write(std::string_view) override { return true; }
};

class UploadSink final : public BodySink {
 public:
  bool Write(std::string_view bytes) override { return upload->Write(bytes); }
  HttpRefusal Refusal() const override { return ObjectRefusal(upload->outcome()); }
  ObjectUpload* upload = nullptr;
};

// One client connection over a plain socket or a TLS stream. It reads one
// request at a time and answers it before it reads the next, so pipelined
// requests are answered in order. All its work, signature checks and the
// database included, runs on the thread of its event loop: handing them to
// another thread and back cost more than a fifth of a credentialed
// request's time, and the loop's other connections are served in turn.
template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  explicit Connection(Core& core, StreamArgs&&... stream_args)
      : core_(core),
        stream_(std::forward<StreamArgs>(stream_args)...),
        timer_(stream_.get_executor()),
        buffer_(kBufferLimit) {}

  ~Connection() {
    FreeUnsent();
    GiveSendBufferBack();
    if (refusing_) {
      core_.refusing.fetch_sub(1);
    } else {
      core_.Closed();
    }
  }

  void Start() {
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      SetDeadline(Steady::now() + core_.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& ec) {
                                if (ec || self->timed_out_) return self->Close();
                                self->NextRequest();
                              });
    } else {
      NextRequest();
    }
  }

  // Answers 503 without reading anything: the server is full.
  void RefuseAtOnce() {
    refusing_ = true;
    parser_.emplace();
    Fail({503, "too many connections"});
  }

 private:
  enum class Phase { kHandshake, kHead, kBody, kWriting, kClosing };
  enum class Route { kApi, kObjectGet, kObjectPut };
  enum class AfterWrite { kReadBody, kNextChunk, kNextRequest };

  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // ---- deadlines: one timer per connection, moved only when it fires
  // early or must fire sooner, so that a read costs no timer operation.

  void SetDeadline(Steady::time_point deadline) {
    deadline_ = deadline;
    if (deadline == Steady::time_point::max()) return;
    if (timer_armed_ && timer_.expiry() <= deadline) return;
    timer_armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = this->weak_from_this()](const error_code& ec) {
      if (ec) return;  // moved or cancelled
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    timer_armed_ = false;
    if (deadline_ == Steady::time_point::max()) return;
    if (Steady::now() < deadline_) return SetDeadline(deadline_);
    timed_out_ = true;
    error_code ignored;
    Socket().cancel(ignored);
  }

  // How long `bytes` take at the minimum rate.
  Steady::duration AtRate(std::uint64_t bytes) const {
    static constexpr std::uint64_t kYear = 365ULL * 86400 * 1000000;
    return std::chrono::microseconds(std::min(bytes * 1000000 / core_.min_rate, kYear));
  }

  // The rate floor: `done` bytes since `phase_start_` must have moved at
  // least at the minimum rate, after a grace of the header timeout; and the
  // `next` bytes may pause no longer than the grace beyond what the rate
  // allows for them, so that bytes sent early buy no long stall.
  Steady::time_point RateDeadline(std::uint64_t done, std::uint64_t next) const {
    return std::min(phase_start_ + core_.header_timeout + AtRate(done + next),
                    Steady::now() + core_.header_timeout + AtRate(next));
  }

  // Bytes handed to the kernel that the client has not acknowledged yet.
  std::uint64_t Unacknowledged() {
    int queued = 0;
    if (ioctl(Socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
  }

  // Bytes of the answer under way that the client took: what the kernel
  // holds is not taken yet, so a full send buffer buys no time.
  std::uint64_t Taken() {
    if (phase_bytes_ == 0) return 0;  // spares a single-write answer the system call
    return phase_bytes_ - std::min(phase_bytes_, Unacknowledged());
  }

  // The time the tail of an object answer or a stream, still in the kernel
  // once its last bytes were handed over, may take at the rate floor.
  Steady::duration TailAllowance() {
    // Spares a short JSON answer the system call.
    if (route_ != Route::kObjectGet && send_buffer_ == 0) return Steady::duration::zero();
    const std::uint64_t queued = Unacknowledged();
    return queued == 0 ? Steady::duration::zero() : core_.header_timeout + AtRate(queued);
  }

  // ---- send buffers: a stream's comes out of the shared pool

  void SetSendBuffer(std::uint64_t size) {
    error_code ignored;
    Socket().set_option(net::socket_base::send_buffer_size(static_cast<int>(size / 2)), ignored);
  }

  // For an answer over kStreamThreshold; false when the pool has no room.
  // A connection keeps its buffer until the kernel holds nothing more of its
  // answers, so a later stream may find it still there.
  bool TakeSendBuffer() {
    if (send_buffer_ == 0) {
      send_buffer_ = core_.TakeSendBuffer();
      if (send_buffer_ == 0) return false;
      SetSendBuffer(send_buffer_);
    }
    return true;
  }

  void GiveSendBufferBack() {
    if (send_buffer_ == 0) return;
    core_.streaming.fetch_sub(send_buffer_);
    send_buffer_ = 0;
  }

  // A long JSON answer's bytes, once the kernel has them all or the
  // connection is gone.
  void FreeUnsent() {
    if (unsent_ == 0) return;
    core_.unsent.fetch_sub(unsent_);
    unsent_ = 0;
    std::string().swap(body_);
  }

  // ---- reading

  void NextRequest() {
    const Steady::duration tail = TailAllowance();
    const auto deadline = Steady::now() + core_.header_timeout + tail;
    if (tail == Steady::duration::zero() && send_buffer_ > 0) {
      GiveSendBufferBack();
      SetSendBuffer(kBaseSendBuffer);
    }
    parser_.emplace();
    route_ = Route::kApi;
    refusal_.reset();
    upload_.reset();
    reader_.reset();
    std::vector<char>().swap(chunk_);
    if (out_.capacity() > kHeadRead) std::string().swap(out_);
    if (buffer_.size() == 0 && buffer_.capacity() > kHeadRead) buffer_.shrink_to_fit();
    phase_ = Phase::kHead;
    SetDeadline(deadline);
    Parse();
  }

  void Parse() {
    while (true) {
      if (buffer_.size() > 0 && !parser_->done()) {
        const auto data = buffer_.data();
        buffer_.consume(
            parser_->Put(std::string_view(static_cast<const char*>(data.data()), data.size())));
      }
      if (parser_->refusal()) return Fail(*parser_->refusal());
      if (phase_ == Phase::kHead) {
        if (!parser_->head_done()) return Read();
        if (!OnHead()) return;
        continue;
      }
      if (parser_->done()) return Dispatch();
      return Read();
    }
  }

  void Read() {
    if (buffer_.size() >= kBufferLimit) {
      // Only a chunk-size line or trailer this long gets here.
      return Fail({400, "malformed chunked body"});
    }
    const std::size_t want =
        std::min(phase_ == Phase::kHead ? kHeadRead : kBodyRead, kBufferLimit - buffer_.size());
    stream_.async_read_some(buffer_.prepare(want),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    buffer_.commit(n);
    if (timed_out_) return OnTimedOut();
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      parser_->PutEof();
      if (parser_->refusal()) return Fail(*parser_->refusal());
      return Close();
    }
    if (ec) return Close();
    if (phase_ == Phase::kBody) {
      phase_bytes_ += n;
      SetDeadline(RateDeadline(phase_bytes_, 0));
    }
    Parse();
  }

  void OnTimedOut() {
    timed_out_ = false;
    const bool idle = phase_ == Phase::kHead && !parser_->started() && buffer_.size() == 0;
    // An idle connection is closed without a word (a 408 would race the
    // client's next request); over TLS a cancelled read leaves nothing to
    // answer on.
    if (kTls || idle || (phase_ != Phase::kHead && phase_ != Phase::kBody)) {
      return Close(/*discard=*/true);
    }
    Fail({408, "request took too long"});
  }

  // The head is read: choose the route, and the body's sink and limit.
  // False when an answer or an interim write is under way instead.
  bool OnHead() {
    phase_ = Phase::kBody;
    phase_start_ = Steady::now();
    phase_bytes_ = 0;
    ApiRequest& request = parser_->request();
    const bool has_body = !parser_->done();
    const std::uint64_t declared = parser_->content_length().value_or(0);
    BodySink* sink = &drop_;
    std::uint64_t limit = kJsonBodyLimit;
    constexpr std::string_view kObjects = "objects/";
    if (request.path.compare(0, kObjects.size(), kObjects) == 0) {
      const std::string_view object_path = std::string_view(request.path).substr(kObjects.size());
      if (request.method == "PUT") {
        if (declared > kObjectSizeLimit) return Refused(kTooLarge);
        upload_ =
            std::make_unique<ObjectUpload>(core_.objects, object_path, parser_->content_length());
        if (upload_->outcome() == ObjectOutcome::kOk) {
          route_ = Route::kObjectPut;
          upload_sink_.upload = upload_.get();
          sink = &upload_sink_;
          limit = kObjectSizeLimit;
        } else {
          refusal_ = ObjectRefusal(upload_->outcome());
        }
      } else if (request.method == "GET") {
        if (declared > kJsonBodyLimit) return Refused(kTooLarge);
        route_ = Route::kObjectGet;
      } else {
        refusal_ = HttpRefusal{405, "objects take GET and PUT only"};
      }
    } else {
      if (parser_->chunked()) return Refused({411, "a body needs a Content-Length"});
      if (declared > kJsonBodyLimit) return Refused(kTooLarge);
      append_sink_.out = &request.body;
      sink = &append_sink_;
    }
    if (!has_body) return true;
    if (refusal_) {
      // Its body is read and dropped only when that is cheap and certain to
      // come; otherwise the answer ends the connection.
      if (parser_->chunked() || declared > kDiscardLimit || parser_->expects_continue()) {
        return Refused(*refusal_);
      }
      sink = &drop_;
    }
    parser_->ExpectBody(*sink, limit);
    SetDeadline(RateDeadline(0, 0));
    if (parser_->expects_continue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Write(net::buffer(kContinue.data(), kContinue.size()), AfterWrite::kReadBody);
      return false;
    }
    return true;
  }

  // Fail for OnHead, which answers whether to read on.
  bool Refused(const HttpRefusal& refusal) {
    Fail(refusal);
    return false;
  }

  // ---- answering

  void Dispatch() {
    if (refusal_) return SendRefusal(*refusal_, /*close=*/false);
    switch (route_) {
      case Route::kObjectPut: {
        const ObjectOutcome outcome = upload_->Commit();
        upload_.reset();
        if (outcome != ObjectOutcome::kOk) {
          return SendRefusal(ObjectRefusal(outcome), /*close=*/false);
        }
        return SendJson(200, "{}");
      }
      case Route::kObjectGet:
        return SendObject();
      case Route::kApi:
        break;
    }
    ApiAnswer answer;
    try {
      answer = core_.api.HandleAsync(parser_->request(), resume_.get());
    } catch (const std::exception&) {
      answer = {500, ErrorBody("internal error")};
    }
    if (answer.resume) {
      // Acted on once its request id is stored; the loop serves others meanwhile.
      resume_ = std::move(answer.resume);
      resume_->verdict.stored->Then(
          [self = this->shared_from_this(), executor = stream_.get_executor()] {
            net::post(executor, [self] { self->Dispatch(); });
          });
      return;
    }
    resume_.reset();
    // A known path refuses the route methods it does not take with 405; any
    // other method (HEAD, TRACE, "get") names no route at all.
    if (answer.status == 405 && !IsRouteMethod(parser_->request().method)) {
      answer = {404, ErrorBody("no such route")};
    }
    if (answer.status == 405) extra_ = "Allow: " + answer.allow + "\r\n";
    SendJson(answer.status, std::move(answer.body));
  }

  bool KeepAlive(bool close) const {
    return !close && !refusing_ && parser_->head_done() && parser_->keep_alive();
  }

  bool HeadRequest() const { return parser_->request().method == "HEAD"; }

  void SendJson(int status, std::string body, bool close = false) {
    const bool stream = body.size() > kStreamThreshold && !HeadRequest();
    if (stream && (!TakeSendBuffer() ||
                   !TakeWithin(core_.unsent, body.size(), core_.stream_pool / kUnsentShare))) {
      return SendJson(kBusy.status, ErrorBody(kBusy.message), close);
    }
    keep_alive_ = KeepAlive(close);
    out_.clear();
    AppendHead(out_, status, kJson, body.size(), keep_alive_, parser_->version(), extra_);
    extra_ = {};
    phase_start_ = Steady::now();
    phase_bytes_ = 0;
    if (!stream) {
      if (!HeadRequest()) out_ += body;
      return Write(net::buffer(out_), AfterWrite::kNextRequest);
    }
    // Written in pieces, as an object is, so that the rate floor sees each.
    unsent_ = body.size();
    body_ = std::move(body);
    send_offset_ = 0;
    send_end_ = body_.size();
    SendChunk();
  }

  // The HTTP layer's own refusals; its only 405 is the object store's.
  void SendRefusal(const HttpRefusal& refusal, bool close) {
    if (refusal.status == 405) extra_ = "Allow: GET, PUT\r\n";
    SendJson(refusal.status, ErrorBody(refusal.message), close);
  }

  // A refusal that ends the connection: the rest of its input is not read.
  void Fail(const HttpRefusal& refusal) {
    upload_.reset();
    SendRefusal(refusal, /*close=*/true);
  }

  void SendObject() {
    const std::string_view object_path =
        std::string_view(parser_->request().path).substr(std::string_view("objects/").size());
    reader_ = std::make_unique<ObjectReader>(core_.objects, object_path);
    if (reader_->outcome() != ObjectOutcome::kOk) {
      return SendRefusal(ObjectRefusal(reader_->outcome()), /*close=*/false);
    }
    const std::uint64_t size = reader_->size();
    const RangeRequest range = ParseRange(parser_->request().Header("range"), size);
    if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
      extra_ = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
      return SendJson(416, ErrorBody("range not satisfiable"));
    }
    int status = 200;
    send_offset_ = 0;
    send_end_ = size;
    if (range.kind == RangeRequest::Kind::kPart) {
      status = 206;
      send_offset_ = range.range.first;
      send_end_ = range.range.last + 1;
    }
    if (send_end_ - send_offset_ > kStreamThreshold && !TakeSendBuffer()) {
      return SendRefusal(kBusy, /*close=*/false);
    }
    if (range.kind == RangeRequest::Kind::kPart) {
      extra_ = "Content-Range: bytes " + std::to_string(range.range.first) + "-" +
               std::to_string(range.range.last) + "/" + std::to_string(size) + "\r\n";
    }
    keep_alive_ = KeepAlive(false);
    out_.clear();
    AppendHead(out_, status, kOctets, send_end_ - send_offset_, keep_alive_, parser_->version(),
               extra_);
    extra_ = {};
    phase_start_ = Steady::now();
    phase_bytes_ = 0;
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kObjectChunk, size)));
    SendChunk();
  }

  // The next chunk of an object or a long JSON answer, after the head while
  // that is unsent.
  void SendChunk() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kObjectChunk, send_end_ - send_offset_));
    net::const_buffer chunk;
    if (!reader_) {
      chunk = net::buffer(body_.data() + send_offset_, want);
    } else if (want > 0) {
      const std::size_t got = reader_->Read(send_offset_, chunk_.data(), want);
      // The file failed under us: a short answer tells the client.
      if (got == 0) return Close();
      chunk = net::buffer(chunk_.data(), got);
    }
    send_offset_ += chunk.size();
    const std::array<net::const_buffer, 2> head_and_chunk{net::buffer(out_), chunk};
    Write(head_and_chunk,
          send_offset_ < send_end_ ? AfterWrite::kNextChunk : AfterWrite::kNextRequest);
  }

  template <class Buffers>
  void Write(const Buffers& buffers, AfterWrite after) {
    phase_ = Phase::kWriting;
    after_write_ = after;
    SetDeadline(RateDeadline(Taken(), net::buffer_size(buffers)));
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                       self->OnWritten(ec, n);
                     });
  }

  void OnWritten(const error_code& ec, std::size_t n) {
    if (ec || timed_out_) {
      FreeUnsent();
      return Close(/*discard=*/true);
    }
    phase_bytes_ += n;
    out_.clear();
    switch (after_write_) {
      case AfterWrite::kReadBody:
        phase_ = Phase::kBody;
        phase_start_ = Steady::now();
        phase_bytes_ = 0;
        SetDeadline(RateDeadline(0, 0));
        return Parse();
      case AfterWrite::kNextChunk:
        return SendChunk();
      case AfterWrite::kNextRequest:
        FreeUnsent();
        break;
    }
    if (!keep_alive_) return Shutdown();
    NextRequest();
  }

  // ---- closing

  void Shutdown() {
    phase_ = Phase::kClosing;
    SetDeadline(Steady::now() + std::max<Steady::duration>(kLinger, TailAllowance()));
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](const error_code&) { self->Close(); });
    } else {
      error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kHeadRead),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec || self->timed_out_) return self->Close(self->timed_out_);
                              self->Drain();
                            });
  }

  // `discard` when the client missed a deadline: what the kernel still
  // holds for it is thrown away with a reset rather than left queued on a
  // socket that outlives the connection. Otherwise the connection stays
  // until the client took that, by its deadline: a closed socket's bytes
  // would be held beyond the send buffers' pool and the connection cap.
  void Close(bool discard = false, Steady::duration poll = kTailPoll) {
    phase_ = Phase::kClosing;
    const std::uint64_t queued = Unacknowledged();
    if (!discard && queued > 0 && Steady::now() < deadline_) {
      if (!tail_timer_) tail_timer_.emplace(stream_.get_executor());
      tail_timer_->expires_after(std::min<Steady::duration>(poll, deadline_ - Steady::now()));
      tail_timer_->async_wait([self = this->shared_from_this(), poll](const error_code& ec) {
        if (!ec) self->Close(false, std::min<Steady::duration>(2 * poll, kLongestTailPoll));
      });
      return;
    }
    deadline_ = Steady::time_point::max();
    timer_.cancel();
    error_code ignored;
    if (queued > 0) Socket().set_option(net::socket_base::linger(true, 0), ignored);
    Socket().close(ignored);
    GiveSendBufferBack();
  }

  Core& core_;
  Stream stream_;
  net::steady_timer timer_;
  Steady::time_point deadline_ = Steady::time_point::max();
  bool timer_armed_ = false;
  bool timed_out_ = false;
  bool refusing_ = false;
  bool keep_alive_ = false;
  std::uint64_t send_buffer_ = 0;  // taken from the pool; 0: the base one
  Phase phase_ = Phase::kHead;
  Steady::time_point phase_start_;  // of the body or the answer, for the rate floor
  std::uint64_t phase_bytes_ = 0;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;

  Route route_ = Route::kApi;
  std::optional<HttpRefusal> refusal_;  // answered once the body is dropped
  std::string extra_;                   // header lines of the next answer
  std::unique_ptr<ObjectUpload> upload_;
  std::unique_ptr<ObjectReader> reader_;
  std::shared_ptr<const ApiResume> resume_;  // waiting for its request id's commit
  AppendSink append_sink_;
  UploadSink upload_sink_;
  DropSink drop_;

  AfterWrite after_write_ = AfterWrite::kNextRequest;
  std::string out_;           // the head, and a short answer's body
  std::string body_;          // a long JSON answer's body
  std::uint64_t unsent_ = 0;  // its bytes, counted in core_.unsent
  std::optional<net::steady_timer> tail_timer_;
  std::vector<char> chunk_;
  std::uint64_t send_offset_ = 0;
  std::uint64_t send_end_ = 0;
};

std::unique_ptr<ssl::context> TlsContext(const Options& options) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation; idle connections give their
  // record buffers back.
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_use_certificate_chain_file(native, options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(native, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    throw std::runtime_error("cannot use the certificate " + options.cert + " and key " +
                             options.key);
  }
  return context;
}

int DefaultThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// As many connections as the file limit holds, each with a socket and an
// object file open.
int DefaultMaxConnections() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 10000;
  if (limit.rlim_cur <= 2 * kSpareFiles) return 1;
  return static_cast<int>(std::min<rlim_t>((limit.rlim_cur - kSpareFiles) / 2, 1000000));
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(const Options& options)
      : options_(options),
        clock_(options.clock_offset),
        store_(options.database, options.max_database_bytes),
        objects_(store_.path(), options.max_object_bytes),
        api_(store_, clock_, options.api),
        tls_(options.cert.empty() ? nullptr : TlsContext(options)),
        threads_(options.threads > 0 ? options.threads : DefaultThreads()),
        max_connections_(options.max_connections > 0 ? options.max_connections
                                                     : DefaultMaxConnections()),
        core_{api_, objects_, std::chrono::microseconds(options.header_timeout),
              options.min_body_rate, options.stream_buffers},
        loops_(MakeLoops(threads_)),
        acceptor_(*loops_.front()),
        backoff_(*loops_.front()),
        give_back_(*loops_.front()) {
    for (auto& loop : loops_) guards_.push_back(net::make_work_guard(*loop));
    core_.give_back = &give_back_;
  }

  // The loops, and the connections they still hold, go after the timer;
  // no request waiting for its id's commit is woken once they are gone.
  ~Impl() {
    api_.Stop();
    core_.give_back = nullptr;
  }

  std::string Bind() {
    tcp::resolver resolver(*loops_.front());
    error_code ec;
    const auto endpoints =
        resolver.resolve(options_.address, std::to_string(options_.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    for (const auto& entry : endpoints) {
      acceptor_.open(entry.endpoint().protocol(), ec);
      if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_.bind(entry.endpoint(), ec);
      if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
      if (!ec) break;
      error_code ignored;
      acceptor_.close(ignored);
    }
    const std::string host = options_.address.find(':') != std::string::npos
                                 ? "[" + options_.address + "]"
                                 : options_.address;
    if (!acceptor_.is_open()) {
      // The OS's reason, and what to do about the usual ones.
      std::string advice;
      if (ec == net::error::address_in_use) {
        advice = " (is another server on that port? --port 0 picks a free one)";
      } else if (ec == net::error::access_denied) {
        advice = " (ports below 1024 need privileges; --port 0 picks a free one)";
      } else if (ec == boost::system::errc::address_not_available) {
        advice = " (not an address of this machine)";
      }
      throw std::runtime_error("cannot bind " + host +
                               (options_.port == 0 ? "" : ":" + std::to_string(options_.port)) +
                               ": " + ec.message() + advice);
    }
    protocol_ = acceptor_.local_endpoint().protocol();
    const int port = acceptor_.local_endpoint().port();
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/";
  }

  bool Run() {
    if (!acceptor_.is_open()) return false;
    Accept();
    std::vector<std::thread> threads;
    for (auto& loop : loops_) threads.emplace_back([&loop] { RunLoop(*loop); });
    for (auto& thread : threads) thread.join();
    return true;
  }

  void Stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  using Plain = Connection<tcp::socket>;
  using Secure = Connection<ssl::stream<tcp::socket>>;

  static std::vector<std::unique_ptr<net::io_context>> MakeLoops(int count) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    // One thread per loop: a connection stays on its loop's thread and
    // needs no lock.
    for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }

  // A handler that throws loses its connection, not the loop.
  static void RunLoop(net::io_context& loop) {
    while (true) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vimzo-sandbox: %s\n", e.what());
      }
    }
  }

  void Accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of files or memory: wait for some to come back instead of
        // spinning on the listening socket.
        backoff_.expires_after(kAcceptBackoff);
        backoff_.async_wait([this](const error_code& wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      Admit(std::move(socket));
      Accept();
    });
  }

  void Admit(tcp::socket accepted) {
    error_code ec;
    // Heads and bodies may go out in separate writes; Nagle would hold the
    // second until the client's delayed ACK.
    accepted.set_option(tcp::no_delay(true), ec);
    accepted.set_option(net::socket_base::send_buffer_size(static_cast<int>(kBaseSendBuffer / 2)),
                        ec);
    // Accepted on the first loop, the socket moves to the next loop in turn,
    // so that nothing of one loop is ever held by another.
    tcp::socket socket(*loops_[next_loop_++ % loops_.size()]);
    socket.assign(protocol_, accepted.release(ec), ec);
    if (ec) return;
    auto executor = socket.get_executor();
    if (core_.Open(max_connections_)) {
      net::post(executor, [this, socket = std::move(socket)]() mutable {
        if (tls_) {
          std::make_shared<Secure>(core_, std::move(socket), *tls_)->Start();
        } else {
          std::make_shared<Plain>(core_, std::move(socket))->Start();
        }
      });
      return;
    }
    // Over TLS the answer would cost the handshake that the cap is there to
    // spare: the connection is just closed.
    if (tls_) return;
    if (core_.refusing.fetch_add(1) >= kMaxRefusing) {
      core_.refusing.fetch_sub(1);
      return;
    }
    net::post(executor, [this, socket = std::move(socket)]() mutable {
      std::make_shared<Plain>(core_, std::move(socket))->RefuseAtOnce();
    });
  }

  Options options_;
  Clock clock_;
  Store store_;
  ObjectRoot objects_;
  Api api_;
  std::unique_ptr<ssl::context> tls_;
  int threads_;
  int max_connections_;
  // Connections hold the core; they go with the loops below,
  // which are destroyed first.
  Core core_;
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();
  net::steady_timer backoff_;
  net::steady_timer give_back_;
  std::size_t next_loop_ = 0;
};

Server::Server(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

std::string Server::Bind() { return impl_->Bind(); }

bool Server::Run() { return impl_->Run(); }

void Server::Stop() { impl_->Stop(); }

}  // namespace vimzo::sandbox
