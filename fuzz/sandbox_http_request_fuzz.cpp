// The sandbox's request reader on a byte stream from a peer: the first byte
// sets the size of the pieces the stream arrives in, the rest is the stream,
// read as one pipelined request after another the way a connection reads it.
// Every request ends read or refused, never both; the reader takes no more
// than it is given, a body never outgrows its limit, and a stream that stops
// leaves no request half-read without an answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sandbox/http_request.h"

namespace {

namespace sandbox = vimzo::sandbox;

constexpr std::uint64_t kBodyLimit = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Sink final : public sandbox::BodySink {
 public:
  bool Write(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t fed = 0;
  std::string pending;
  // Each pass reads one request; a refusal ends the connection.
  while (true) {
    sandbox::RequestParser parser;
    Sink sink;
    bool sink_set = false;
    while (true) {
      const std::size_t used = parser.Put(pending);
      Check(used <= pending.size());
      pending.erase(0, used);
      if (parser.refusal()) {
        const int status = parser.refusal()->status;
        Check(status >= 400 && status < 600);
        return 0;
      }
      if (parser.head_done() && !sink_set && !parser.done()) {
        parser.ExpectBody(sink, kBodyLimit);
        sink_set = true;
        continue;
      }
      if (parser.done()) break;
      if (fed == stream.size()) {
        parser.PutEof();
        // A request cut off is refused; one not begun is no request.
        Check(parser.refusal().has_value() || !parser.started());
        return 0;
      }
      const std::size_t take = std::min(step, stream.size() - fed);
      pending.append(stream.substr(fed, take));
      fed += take;
    }
    Check(sink.body.size() <= kBodyLimit);
    if (!parser.keep_alive()) return 0;
  }
}
