// One HTTP/1.1 request read strictly off a byte stream, without a socket:
// Beast's parser with the refusals a server owes its peers on top of it, so
// that every framing rule can be tried byte by byte.
#ifndef VIMZO_SANDBOX_HTTP_REQUEST_H_
#define VIMZO_SANDBOX_HTTP_REQUEST_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/api.h"

namespace vimzo::sandbox {

// The longest request line and header block taken (431 beyond).
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

// A request the server does not serve: the status it answers and why.
struct HttpRefusal {
  int status = 400;
  std::string message;
};

// Where a request body goes as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False when the bytes cannot be kept because the server's storage failed
  // or is full; Refusal() is the answer then.
  virtual bool Write(std::string_view bytes) = 0;
  virtual HttpRefusal Refusal() const { return {507, "cannot store the object"}; }
};

// Reads one request. Besides what Beast refuses (a header line without a
// colon or with a NUL or other control byte, conflicting or repeated
// framing fields, a malformed chunked body), it refuses with 400 folded
// header lines, a Content-Length that is not one decimal number (413 when
// the number is too big to hold), a second Range, a Transfer-Encoding other than chunked,
// chunked bodies in HTTP/1.0, a target that is not an absolute path with
// valid percent escapes, and a body cut short; 505 for versions other than
// 1.0 and 1.1; 431 for a head over kHeaderLimit; 413 for a body over the
// limit; the sink's refusal (507) when it fails.
class RequestParser final : private boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // Takes bytes of the stream and returns how many it used; the caller drops
  // those and keeps the rest for the next call or the next request. Stops
  // once the head is complete, so that the caller can choose the body's sink.
  std::size_t Put(std::string_view bytes);
  // The peer sends nothing more.
  void PutEof();
  // Where the body goes and how long it may be; once the head is read.
  void ExpectBody(BodySink& sink, std::uint64_t limit);

  // Whether any byte of this request has arrived.
  bool started() const { return got_some(); }
  bool head_done() const { return is_header_done(); }
  bool done() const { return is_done(); }
  const std::optional<HttpRefusal>& refusal() const { return refusal_; }

  // Method, decoded path and query, headers; the body when the sink put it
  // there. Valid once the head is read.
  ApiRequest& request() { return request_; }
  const ApiRequest& request() const { return request_; }
  int version() const { return version_; }
  bool keep_alive() const { return basic_parser::keep_alive(); }
  bool chunked() const { return basic_parser::chunked(); }
  std::optional<std::uint64_t> content_length() const;
  bool expects_continue() const { return expects_continue_; }

 private:
  void Refuse(int status, std::string message, boost::beast::error_code& ec);

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  ApiRequest request_;
  int version_ = 11;
  bool expects_continue_ = false;
  bool has_length_ = false;
  bool has_range_ = false;
  BodySink* sink_ = nullptr;
  std::optional<HttpRefusal> refusal_;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_HTTP_REQUEST_H_
