/*
 * Tests RequestParser, which reads one HTTP/1.x request from bytes fed in pieces. Put takes input
 * and returns how many bytes it used. Once head_done, ExpectBody names the sink and size limit for
 * the body. done or refusal then reports the result, and PutEof tells the end of input. The Read
 * helper plays a connection, so each case can run with the input whole, byte by byte, or in steps.
 */
#include "sandbox/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vimzo::sandbox {
namespace {

using namespace std::string_literals;

// Appends every write, even when set to fail, and reports failure by returning false, which the
// parser must turn into 507.
class TestSink final : public BodySink {
 public:
  bool Write(std::string_view bytes) override {
    body.append(bytes);
    return !fail;
  }
  std::string body;
  bool fail = false;
};

struct Outcome {
  int status = 0;  // 0: read whole
  std::string body;
  // Bytes the parser did not use, plus input never fed.
  std::string rest;  // input left for the next request
};

// Feeds `input` `step` bytes at a time as a connection would: unused
// bytes stay for the next call, the body sink is set once the head is read,
// and the end of input is told when the request is still open (unless
// `eof` is false: the peer then waits for an answer).
Outcome Read(RequestParser& parser, const std::string& input, std::size_t step,
             std::uint64_t limit = 1 << 20, bool failing_sink = false, bool eof = true) {
  TestSink sink;
  sink.fail = failing_sink;
  std::string pending;
  std::size_t fed = 0;
  bool sink_set = false;
  while (true) {
    // Also called on the first pass with nothing pending, and again after ExpectBody, before more
    // input is fed.
    const std::size_t used = parser.Put(pending);
    // Keeps unused bytes, so the next Put sees them again ahead of the newly fed ones.
    pending.erase(0, used);
    if (parser.refusal()) return {parser.refusal()->status, sink.body, pending};
    // A request without a body may be done right after its head, in which case no sink is set. The
    // continue hands the bytes already pending to the body before more input arrives.
    if (parser.head_done() && !sink_set && !parser.done()) {
      parser.ExpectBody(sink, limit);
      sink_set = true;
      continue;
    }
    // The rest is what the parser left plus what was never fed, which the pipelining test hands to
    // the next parser.
    if (parser.done()) return {0, sink.body, pending + input.substr(fed)};
    if (fed == input.size()) break;
    pending += input.substr(fed, step);
    // Clamps at the input's size, so the last piece may be shorter than step.
    fed = std::min(input.size(), fed + step);
  }
  if (eof) parser.PutEof();
  if (parser.refusal()) return {parser.refusal()->status, sink.body, pending};
  // Returns -1 for a request that is neither finished nor refused, for example when the caller
  // withholds the end of input.
  return {-1, sink.body, pending};  // neither read nor refused
}

// Each case runs with the whole input and byte by byte. In the query, %XX and + are decoded, an
// empty pair between "&&" is dropped, and a name without "=" gets an empty value. In the path,
// only %XX is decoded, ".." stays, and the leading slash is cut off.
TEST(HttpRequestTest, ReadsHeadsAndBodiesWholeOrByteByByte) {
  const struct {
    const char* name;
    std::string input;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
  } cases[] = {
      {"plain GET", "GET /time HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "time", {}, ""},
      {"query decoded in order",
       "GET /login?userId=a%2Fb&x=1+2&&empty=&flag HTTP/1.1\r\n\r\n",
       "GET",
       "login",
       {{"userId", "a/b"}, {"x", "1 2"}, {"empty", ""}, {"flag", ""}},
       ""},
      {"path decoded, + kept",
       "GET /users/..%2f..%2Fetc/a+b HTTP/1.1\r\n\r\n",
       "GET",
       "users/../../etc/a+b",
       {},
       ""},
      {"length body",
       "POST /users HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST",
       "users",
       {},
       "hello"},
      {"chunked body with extension and trailer",
       "PUT /objects/a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n"
       "6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       "PUT",
       "objects/a",
       {},
       "hello world"},
      {"quoted chunk extensions, one with an escaped quote",
       "PUT /objects/q HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5;a=\"x\\\"y\";b=\"\"\r\nhello\r\n"
       "0;c=\"\\\\\"\r\n\r\n",
       "PUT",
       "objects/q",
       {},
       "hello"},
      {"empty chunked body",
       "PUT /objects/e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "PUT",
       "objects/e",
       {},
       ""},
      {"HTTP/1.0 without a body", "GET / HTTP/1.0\r\n\r\n", "GET", "", {}, ""},
      {"unknown method kept as sent", "BREW /pot HTTP/1.1\r\n\r\n", "BREW", "pot", {}, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ""));
      RequestParser parser;
      const Outcome outcome = Read(parser, c.input, step);
      ASSERT_EQ(outcome.status, 0);
      EXPECT_EQ(parser.request().method, c.method);
      EXPECT_EQ(parser.request().path, c.path);
      EXPECT_EQ(parser.request().query, c.query);
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(outcome.rest, "");
    }
  }
}

TEST(HttpRequestTest, KeepsHeaderNamesInLowerCaseAndTheFirstOfTwo) {
  RequestParser parser;
  // In steps of 64 bytes. Names are folded to lower case before duplicates are compared, so the
  // second line counts as a repeat and its value is dropped.
  ASSERT_EQ(Read(parser,
                 "GET /t HTTP/1.1\r\nX-Vimzo-Api-Key: a\r\nx-vimzo-api-key: b\r\n"
                 "Expect: 100-Continue\r\n\r\n",
                 64)
                .status,
            0);
  EXPECT_EQ(parser.request().Header("x-vimzo-api-key"), "a");
  EXPECT_TRUE(parser.expects_continue());
  EXPECT_TRUE(parser.keep_alive());
}

// HTTP/1.1 keeps the connection open unless told to close. HTTP/1.0 closes unless told to keep it
// alive.
TEST(HttpRequestTest, KeepAliveFollowsTheVersionAndConnectionHeader) {
  const struct {
    const char* input;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    RequestParser parser;
    ASSERT_EQ(Read(parser, c.input, 1000).status, 0);
    EXPECT_EQ(parser.keep_alive(), c.keep_alive);
  }
}

// Steps of 1 and 7 split the body and the next request head at different points. The first parser
// must stop after "abc" and leave both later requests.
TEST(HttpRequestTest, LeavesPipelinedRequestsForTheNextReader) {
  const std::string second = "GET /time HTTP/1.1\r\n\r\n";
  const std::string input =
      "PUT /objects/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second + second;
  for (std::size_t step : {input.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    RequestParser first;
    const Outcome outcome = Read(first, input, step);
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.body, "abc");
    EXPECT_EQ(outcome.rest, second + second);
    RequestParser next;
    const Outcome then = Read(next, outcome.rest, outcome.rest.size());
    EXPECT_EQ(then.status, 0);
    EXPECT_EQ(next.request().path, "time");
    // The second parser in turn leaves the third request untouched.
    EXPECT_EQ(then.rest, second);
  }
}

// Refused as soon as the fault arrives, without waiting for more input;
// only a request cut short needs the end of input to be refused.
TEST(HttpRequestTest, RefusesMalformedFramingWithItsStatus) {
  // One header value alone is kHeaderLimit bytes, so the head passes the limit and is refused with
  // 431.
  const std::string big_header = "GET / HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'a');
  // Head of a chunked PUT, reused by the chunk cases below.
  const std::string chunked = "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string input;
    int status;
    bool cut_short = false;
  } cases[] = {
      {"header line without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nX-A: a\r\n  b\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\nX-B: c\r\n\r\n", 400},
      {"blank before the first header", "GET / HTTP/1.1\r\n X-A: a\r\n\r\n", 400},
      {"NUL in a header value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"NUL in a header name", "GET / HTTP/1.1\r\nX\0A: b\r\n\r\n"s, 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"bare line feed, then a line ending in a version", "GET / HTTP/1.1\nGET / HTTP/1.1\r\n\r\n",
       400},
      {"bare line feed after an other version, then a version",
       "GET / HTTP/2.0\nX: HTTP/2.0\r\n\r\n", 400},
      {"bare carriage return, then a version", "GET / HTTP/1.1\rX HTTP/2.0\r\n\r\n", 400},
      {"blank in the target", "GET /a HTTP/1.1 HTTP/1.1\r\n\r\n", 400},
      {"two blanks before the version", "GET /  HTTP/2.0\r\n\r\n", 400},
      {"gzip transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked twice in one field",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"length then chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"length as a list", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", 400},
      {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
      {"length given twice alike",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       400},
      {"range given twice", "GET /o HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=0-1\r\n\r\n", 400},
      {"length too big to hold", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"length just past 2^64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       413},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 505},
      {"garbage version", "GET / HTTP/9\r\n\r\n", 400},
      {"absolute-form target", "GET http://x/time HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"escape cut short", "GET /a%2 HTTP/1.1\r\n\r\n", 400},
      {"bad escape in the query", "GET /a?b=%g1 HTTP/1.1\r\n\r\n", 400},
      {"header block too large", big_header + "\r\n\r\n", 431},
      {"chunk size not hex", "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk longer than its size",
       "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
      {"quoted chunk extension left open", chunked + "5;x=\"abc\r\nhello\r\n0\r\n\r\n", 400},
      {"quoted chunk extension open on an escaped quote",
       chunked + "5;x=\"abc\\\"\r\nhello\r\n0\r\n\r\n", 400},
      {"quoted extension of a later chunk left open",
       chunked + "1\r\na\r\n5;x=\"abc\r\nhello\r\n0\r\n\r\n", 400},
      {"quoted extension of the last chunk left open", chunked + "0;x=\"abc\r\nT: v\r\n", 400},
      {"bare line feed in the trailer", chunked + "0\r\nT: v\nU: w\n\n", 400},
      {"quoted extension closing after its line", chunked + "5;x=\"abc\r\nhello\"\r\n0\r\n\r\n",
       400},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x\r\n", 400, true},
      {"body shorter than its length", "PUT /o HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400,
       true},
      {"chunked body cut short", chunked + "5\r\nab", 400, true},
      {"chunked body without its last chunk", chunked + "3\r\nabc\r\n", 400, true},
      {"last chunk without the end of its trailer", chunked + "0;x=\"ok\"\r\nT: v\r\n", 400, true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ""));
      RequestParser parser;
      // Only cut-short inputs get an end of input. Any other case that fails to refuse mid-input
      // comes back as -1 and fails the check.
      const Outcome outcome = Read(parser, c.input, step, 1 << 20, false, c.cut_short);
      EXPECT_EQ(outcome.status, c.status);
      // Every refusal carries a message.
      EXPECT_FALSE(parser.refusal() && parser.refusal()->message.empty());
    }
  }
}

// Run in steps of 5 bytes with a limit of 8. Chunks of 4 and 5 bytes (9 in all) pass it, while 4
// and 4 (8) are allowed, so a body exactly at the limit is accepted.
TEST(HttpRequestTest, BodiesOverTheLimitAre413AndASinkThatFailsIs507) {
  const struct {
    const char* name;
    std::string input;
    std::uint64_t limit;
    bool failing_sink;
    int status;
  } cases[] = {
      {"chunks over the limit",
       "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n",
       8, false, 413},
      {"chunks at the limit",
       "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n",
       8, false, 0},
      {"storage fails", "PUT /o HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 8, true, 507},
      {"storage fails on a chunk",
       "PUT /o HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 8, true, 507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    EXPECT_EQ(Read(parser, c.input, 5, c.limit, c.failing_sink).status, c.status);
  }
}

// An end of input before any byte leaves the parser neither started nor refused.
TEST(HttpRequestTest, AnEndOfInputBeforeAnyByteIsNoRequestAtAll) {
  RequestParser parser;
  parser.PutEof();
  EXPECT_FALSE(parser.started());
  EXPECT_FALSE(parser.refusal());
}

}  // namespace
}  // namespace vimzo::sandbox
