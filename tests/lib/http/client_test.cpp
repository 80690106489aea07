#include "lib/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/read_floor.h"

namespace vimzo::http {
namespace {

// A loopback HTTP server on a free port that records each request (head and
// body) and answers it with `answer(request)`; an empty answer closes the
// connection, "STALL" answers nothing until the server stops, and an answer
// that starts with "CLOSE:" (or one to a request with "Connection: close") is
// sent without that prefix and then the connection closed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "loopback server did not start";
    }
    port_ = ntohs(address.sin_port);
    threads_.emplace_back([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  int connections() const { return connections_; }

 private:
  bool Readable(int fd) {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    std::vector<std::thread> connections;
    while (Readable(listener_)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        ++connections_;
        connections.emplace_back([this, fd] { Serve(fd); });
      }
    }
    for (auto& connection : connections) connection.join();
  }

  void Serve(int fd) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Readable(fd)) return close(fd), void();
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) return close(fd), void();
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      std::size_t length = 0;
      if (std::size_t at = buffer.find("Content-Length: "); at < head_end) {
        length = std::stoul(buffer.substr(at + 16));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!Readable(fd)) return close(fd), void();
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) return close(fd), void();
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      std::string request = buffer.substr(0, head_end + 4 + length);
      buffer.erase(0, request.size());
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
      }
      std::string answer = answer_(request);
      if (answer == "STALL") {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (answer.empty() || answer == "STALL") return close(fd), void();
      bool then_close = request.find("\r\nConnection: close\r\n") < request.find("\r\n\r\n");
      if (answer.starts_with("CLOSE:")) {
        answer.erase(0, 6);
        then_close = true;
      }
      if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
          then_close) {
        return close(fd), void();
      }
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
};

std::string Reply(const std::string& status_line, const std::string& body,
                  const std::string& headers = "") {
  return "HTTP/1.1 " + status_line + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FormEncodeTest, KeepsUnreservedAndEscapesEveryOtherByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"/?&=+%#", "%2F%3F%26%3D%2B%25%23"},
      {std::string("\0\xff\xc3\xa9", 4), "%00%FF%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.in), c.out) << c.in;
}

TEST(AppendQueryTest, AddsPairsInOrderBeforeTheFragment) {
  const HeaderList pairs = {{"b", "2"}, {"a", "x y"}};
  const struct {
    std::string url, out;
  } cases[] = {
      {"http://h/p", "http://h/p?b=2&a=x+y"},
      {"http://h/p?k=v", "http://h/p?k=v&b=2&a=x+y"},
      {"http://h/p?", "http://h/p?b=2&a=x+y"},
      {"http://h/p?k=v&", "http://h/p?k=v&b=2&a=x+y"},
      {"http://h/p#frag", "http://h/p?b=2&a=x+y#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendQuery(c.url, pairs), c.out) << c.url;
  EXPECT_EQ(AppendQuery("http://h/p", {}), "http://h/p");
}

TEST(RedactUrlTest, DropsUserInfoOnly) {
  EXPECT_EQ(RedactUrl("http://u:pw@h:1/p?q@x"), "http://h:1/p?q@x");
  EXPECT_EQ(RedactUrl("https://h/p@x"), "https://h/p@x");
  EXPECT_EQ(RedactUrl("no scheme@h"), "no scheme@h");
  // A password with an unencoded "/", "?" or "#" ends the authority early.
  EXPECT_EQ(RedactUrl("http://u:pa/ss@h:1/p"), "http://h:1/p");
  EXPECT_EQ(RedactUrl("http://u:pa#ss@h/p"), "http://h/p");
  EXPECT_EQ(RedactUrl("http://h:8080/p@x"), "http://h:8080/p@x");
  EXPECT_EQ(RedactUrl("http://[::1]:80/p@x"), "http://[::1]:80/p@x");
}

TEST(RedactUrlTest, ErrorsNeverQuoteCredentials) {
  Client client;
  StringSink sink;
  for (const char* url : {"u:secret@127.0.0.1/p", "http://u:sec/ret@127.0.0.1:1/p",
                          "http://u:sec#ret@127.0.0.1:1/p", "ftp://u:secret@127.0.0.1/p"}) {
    Request request;
    request.url = url;
    try {
      client.Perform(request, sink);
      ADD_FAILURE() << "no error for " << url;
    } catch (const HttpError& error) {
      EXPECT_EQ(std::string(error.what()).find("sec"), std::string::npos) << error.what();
    }
  }
}

TEST(ReadFloorTest, EndsAWindowBelowTheRate) {
  using std::chrono::milliseconds;
  struct Step {
    int at_ms;
    std::uint64_t moved;
    bool alive;
  };
  const struct {
    const char* name;
    int window_ms;
    std::vector<Step> steps;
  } cases[] = {
      {"silence", 1000, {{999, 0, true}, {1000, 0, false}}},
      {"a drip below the rate", 1000, {{400, 300, true}, {800, 600, true}, {1000, 900, false}}},
      // More than 1 KiB in each window, yet less than 1 KiB a second.
      {"a long window holds its whole length to the rate",
       5000,
       {{4000, 4000, true}, {5000, 5000, false}}},
      {"a window at the rate starts another",
       1000,
       {{1000, kReadFloorRate, true}, {1500, 1500, true}, {2000, kReadFloorRate + 1000, false}}},
      {"a window checked late is held to the rate over its whole length",
       1000,
       {{1500, 1500, false}}},
      {"a burst does not carry over",
       1000,
       {{100, 1000000, true},
        {1000, 1000000, true},
        {1999, 1000500, true},
        {2000, 1000500, false}}},
      {"a count that goes back starts a new window",
       1000,
       {{1000, 2000, true}, {1100, 10, true}, {2099, 10, true}, {2100, 10, false}}},
  };
  const auto start = ReadFloor::Clock::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    ReadFloor floor(milliseconds(c.window_ms));
    floor.Restart(0, start);
    for (const auto& step : c.steps) {
      EXPECT_EQ(floor.Update(step.moved, start + milliseconds(step.at_ms)), step.alive)
          << c.name << " at " << step.at_ms << " ms";
    }
  }
}

class PerformTest : public ::testing::Test {
 protected:
  Client client_;
  StringSink sink_;
};

TEST_F(PerformTest, SendsHeadersAndCredentialsAndReadsTheResponse) {
  LoopbackServer server(
      [](const std::string&) { return Reply("201 Made It", "body", "X-Back: 1\r\n"); });
  Request request;
  request.url = server.url() + "p?x=1";
  request.headers = {{"X-A", "1"}, {"X-Empty", ""}};
  request.basic_auth = {{"u", "p"}};
  Response response = client_.Perform(request, sink_);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Made It");
  EXPECT_EQ(response.url, request.url);
  EXPECT_EQ(sink_.body(), "body");
  ASSERT_EQ(response.headers.front(), (std::pair<std::string, std::string>{"X-Back", "1"}));
  std::string sent = server.requests().at(0);
  EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET /p?x=1 HTTP/1.1");
  EXPECT_NE(sent.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nX-A: 1\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nX-Empty:\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect"), std::string::npos);
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos);
  EXPECT_EQ(sent.find("Content-Length"), std::string::npos);
}

TEST_F(PerformTest, SendsBodiesWithTheirLength) {
  LoopbackServer server([](const std::string&) { return Reply("200 OK", ""); });
  const std::string payload(3 << 20, 'z');
  const struct {
    const char* method;
    std::optional<ByteView> body;
    std::string length;
  } cases[] = {
      {"PUT", AsBytes(payload), std::to_string(payload.size())},
      {"PUT", std::nullopt, "0"},
      {"POST", AsBytes(std::string_view("{}")), "2"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = server.url();
    request.body = c.body;
    client_.Perform(request, sink_);
    std::string sent = server.requests().back();
    EXPECT_EQ(sent.substr(0, sent.find(' ')), c.method);
    EXPECT_NE(sent.find("\r\nContent-Length: " + c.length + "\r\n"), std::string::npos);
    std::size_t body_at = sent.find("\r\n\r\n") + 4;
    EXPECT_EQ(sent.size() - body_at, c.body ? c.body->size() : 0);
  }
}

TEST_F(PerformTest, FailuresHaveTheirKind) {
  LoopbackServer dropping([](const std::string&) { return std::string(); });
  LoopbackServer short_body(
      [](const std::string&) { return "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"; });
  LoopbackServer stalled([](const std::string&) { return std::string("STALL"); });
  LoopbackServer head_cut([](const std::string&) { return "CLOSE:HTTP/1.1 200 OK\r\nA: b\r\n"; });
  LoopbackServer no_status([](const std::string&) { return "CLOSE:200 OK\r\n\r\n"; });
  LoopbackServer overlong([](const std::string&) {
    return "CLOSE:HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n";
  });
  LoopbackServer long_line([](const std::string&) {
    return "CLOSE:HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderLineBytes, 'x') + "\r\n\r\n";
  });
  LoopbackServer two_lengths([](const std::string&) {
    return "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc";
  });
  // The first is refused by libcurl, the second by the client itself.
  LoopbackServer no_number([](const std::string&) {
    return "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: three\r\n\r\nabc";
  });
  LoopbackServer signed_number(
      [](const std::string&) { return "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc"; });
  LoopbackServer to_ftp(
      [](const std::string&) { return Reply("302 Found", "", "Location: ftp://127.0.0.1/x\r\n"); });
  int refused_port;
  {
    LoopbackServer gone([](const std::string&) { return std::string(); });
    refused_port = std::stoi(gone.url().substr(17));
  }
  const struct {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {dropping.url(), ErrorKind::kConnection},
      {short_body.url(), ErrorKind::kConnection},
      {stalled.url(), ErrorKind::kReadTimeout},
      {head_cut.url(), ErrorKind::kConnection},
      {no_status.url(), ErrorKind::kConnection},
      {overlong.url(), ErrorKind::kConnection},
      {long_line.url(), ErrorKind::kConnection},
      {two_lengths.url(), ErrorKind::kConnection},
      {no_number.url(), ErrorKind::kInvalidLength},
      {signed_number.url(), ErrorKind::kInvalidLength},
      {to_ftp.url(), ErrorKind::kInvalidUrl},
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/", ErrorKind::kConnection},
      {"127.0.0.1/no-scheme", ErrorKind::kInvalidUrl},
      {"ftp://127.0.0.1/", ErrorKind::kInvalidUrl},
      {std::string("http://h/\0", 10), ErrorKind::kInvalidUrl},
      {"http://bad host/", ErrorKind::kInvalidUrl},
  };
  for (const auto& c : cases) {
    Request request;
    request.url = c.url;
    request.read_timeout = 1;
    try {
      client_.Perform(request, sink_);
      ADD_FAILURE() << "no error for " << c.url;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.url << ": " << error.what();
    }
  }
}

TEST_F(PerformTest, AnyLongTimeoutIsNoLimit) {
  LoopbackServer server([](const std::string&) { return Reply("200 OK", "fine"); });
  for (double seconds : {1e300, 1e16, 1e9}) {
    Request request;
    request.url = server.url();
    request.connect_timeout = request.read_timeout = seconds;
    StringSink sink;
    EXPECT_EQ(client_.Perform(request, sink).status, 200) << seconds;
    EXPECT_EQ(sink.body(), "fine");
  }
}

TEST_F(PerformTest, RefusesRequestsThatCannotBeSentAsGiven) {
  Request base;
  base.url = "http://127.0.0.1:9/";
  std::vector<Request> cases(5, base);
  cases[0].method = "GE T";
  cases[1].headers = {{"X", "a\r\nInjected: 1"}};
  cases[2].headers = {{"Bad:Name", "v"}};
  cases[3].basic_auth = {{"u", std::string("p\0w", 3)}};
  cases[4].read_timeout = -1;
  for (const auto& request : cases) {
    EXPECT_THROW(client_.Perform(request, sink_), InvalidInput);
  }
}

// Records what the client tells the sink; can fail on demand.
class ProbeSink : public BodySink {
 public:
  void Begin(std::optional<std::uint64_t> expected_size) override {
    begun++;
    expected = expected_size;
  }
  void Append(ByteView chunk) override {
    if (fail) throw std::length_error("sink full");
    received += chunk.size();
  }
  int begun = 0;
  std::optional<std::uint64_t> expected;
  std::size_t received = 0;
  bool fail = false;
};

TEST_F(PerformTest, SinkLearnsTheAnnouncedLengthAndItsErrorsPropagate) {
  LoopbackServer server([](const std::string& request) {
    if (request.starts_with("GET /chunked")) {
      const bool declared = request.starts_with("GET /chunked-with-length");
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") +
             (declared ? "Content-Length: 7, 7\r\n" : "") + "\r\n3\r\nabc\r\n0\r\n\r\n";
    }
    return Reply("200 OK", std::string(100000, 'b'));
  });
  Request request;
  request.url = server.url();
  ProbeSink sized;
  client_.Perform(request, sized);
  EXPECT_EQ(sized.begun, 1);
  EXPECT_EQ(sized.expected, std::optional<std::uint64_t>(100000));
  EXPECT_EQ(sized.received, 100000u);

  request.url = server.url() + "chunked";
  ProbeSink chunked;
  client_.Perform(request, chunked);
  EXPECT_EQ(chunked.expected, std::nullopt);
  EXPECT_EQ(chunked.received, 3u);

  // Chunks frame the body, yet a length declared beside them still bounds it.
  request.url = server.url() + "chunked-with-length";
  ProbeSink declared;
  client_.Perform(request, declared);
  EXPECT_EQ(declared.expected, std::optional<std::uint64_t>(7));
  EXPECT_EQ(declared.received, 3u);

  ProbeSink failing;
  failing.fail = true;
  EXPECT_THROW(client_.Perform(request, failing), std::length_error);
  // The handle is still usable afterwards.
  ProbeSink after;
  client_.Perform(request, after);
  EXPECT_EQ(after.received, 3u);
}

TEST_F(PerformTest, BodiesPastTheLimitAreRefusedAsTheyArrive) {
  LoopbackServer server([](const std::string& request) {
    const std::string body(1000, 'b');
    if (request.starts_with("GET /chunked")) {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body +
             "\r\n0\r\n\r\n";
    }
    return Reply("200 OK", body);
  });
  for (const char* path : {"sized", "chunked"}) {
    Request request;
    request.url = server.url() + path;
    request.max_body_size = 1000;
    StringSink whole;
    client_.Perform(request, whole);
    EXPECT_EQ(whole.body().size(), 1000u) << path;

    request.max_body_size = 999;
    ProbeSink refused;
    try {
      client_.Perform(request, refused);
      ADD_FAILURE() << "no error for " << path;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kBodyTooLarge) << path;
    }
    EXPECT_LE(refused.received, 999u) << path;
  }
}

TEST_F(PerformTest, ShouldStopEndsAWaitingRequestAndItsConnection) {
  LoopbackServer server([](const std::string& request) {
    return request.starts_with("GET /stall") ? std::string("STALL") : Reply("200 OK", "fine");
  });
  // A listener that never accepts: the upload fills the socket buffers and waits.
  const int deaf = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(deaf, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(deaf, 1), 0);
  ASSERT_EQ(getsockname(deaf, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string upload(64 << 20, 'u');

  Request fine;
  fine.url = server.url() + "fine";
  Request stalled = fine;
  stalled.url = server.url() + "stall";
  Request unread;
  unread.method = "PUT";
  unread.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  unread.body = AsBytes(upload);
  client_.Perform(fine, sink_);
  for (Request* request : {&stalled, &unread}) {
    int asked = 0;
    request->should_stop = [&asked] { return ++asked == 10; };
    const auto start = std::chrono::steady_clock::now();
    try {
      client_.Perform(*request, sink_);
      ADD_FAILURE() << "not stopped: " << request->url;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kStopped) << error.what();
    }
    // Ten questions about kStopCheckInterval apart, however still the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << request->url;
  }
  close(deaf);

  // What it throws ends the request as it is; the next request opens a new
  // connection rather than take up the stopped one.
  stalled.should_stop = []() -> bool { throw std::length_error("stop"); };
  EXPECT_THROW(client_.Perform(stalled, sink_), std::length_error);
  int asked = 0;
  fine.should_stop = [&asked] { return ++asked == 0; };
  StringSink after;
  client_.Perform(fine, after);
  EXPECT_EQ(after.body(), "fine");
  EXPECT_GE(asked, 1);
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(PerformTest, LengthChecksDecideWhatABadContentLengthDoes) {
  const std::map<std::string, std::string> answers = {
      {"two", "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
      {"list", "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 3, 2\r\n\r\nabc"},
      {"chunked-longer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"},
      {"huge", "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc"},
      {"huge-twice",
       "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"no-number", "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: three\r\n\r\nabc"},
      {"short", "CLOSE:HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
      {"kept-alive", Reply("206 Partial Content", "abc")},
      {"empty", Reply("200 OK", "")},
      {"redirect", Reply("302 Found", "", "Location: /kept-alive\r\n")},
  };
  LoopbackServer server([&answers](const std::string& request) {
    const std::size_t start = request.find('/') + 1;
    return answers.at(request.substr(start, request.find(' ', start) - start));
  });
  struct Outcome {
    std::optional<ErrorKind> error;
    std::string body;
  };
  const Outcome kInvalid{ErrorKind::kInvalidLength, ""}, kCut{ErrorKind::kConnection, ""};
  const Outcome kAbc{std::nullopt, "abc"};
  const struct {
    const char* path;
    Outcome enforced, by_caller, not_read;
  } cases[] = {
      {"two", kCut, kInvalid, kAbc},
      {"list", kCut, kInvalid, kAbc},
      {"chunked-longer", kCut, kAbc, kAbc},
      {"huge", kInvalid, kAbc, kAbc},
      {"huge-twice", kInvalid, kInvalid, kAbc},
      {"no-number", kInvalid, kInvalid, kAbc},
      {"short", kCut, kCut, kCut},
      // A body framed by its length does not wait for the connection to close.
      {"kept-alive", kAbc, kAbc, kAbc},
      {"empty", {}, {}, {}},
      {"redirect", kAbc, kAbc, kAbc},
  };
  for (const auto& c : cases) {
    for (const auto& [check, outcome] : {std::pair{LengthCheck::kEnforced, c.enforced},
                                         {LengthCheck::kByCaller, c.by_caller},
                                         {LengthCheck::kNotRead, c.not_read}}) {
      const std::string name = std::string(c.path) + " " + std::to_string(static_cast<int>(check));
      Request request;
      request.url = server.url() + c.path;
      request.length_check = check;
      request.read_timeout = 5;
      StringSink sink;
      try {
        client_.Perform(request, sink);
        EXPECT_EQ(outcome.error, std::nullopt) << name;
        EXPECT_EQ(sink.body(), outcome.body) << name;
      } catch (const HttpError& error) {
        EXPECT_EQ(std::optional(error.kind()), outcome.error) << name << ": " << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace vimzo::http
