#include "sandbox/http_request.h"

#include <boost/beast/http/error.hpp>
#include <limits>

namespace vimzo::sandbox {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (and "+" as a blank in a query); nullopt for a "%"
// not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += plus_is_blank && c == '+' ? ' ' : c;
    }
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A line break followed by a blank inside a head: an obsolete folded line.
bool HasFoldedLine(std::string_view head) {
  for (auto at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  }
  return false;
}

// A LF without a CR before it, or a CR followed by anything but LF. Beast
// parses a head only once its blank line (CRLF CRLF) has come, so a head
// with such line ends would otherwise wait for one that never comes.
bool HasBareLineBreak(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return true;
  }
  return false;
}

// Whether the header line at the start of `line` is a Content-Length whose
// decimal value is too big to hold; Beast refuses those as malformed.
bool IsHugeContentLength(std::string_view line) {
  line = line.substr(0, line.find('\r'));
  const auto colon = line.find(':');
  if (colon == std::string_view::npos ||
      !EqualsIgnoringCase(line.substr(0, colon), "content-length")) {
    return false;
  }
  const std::string_view value = Trim(line.substr(colon + 1));
  if (!AllDigits(value)) return false;
  const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
  const std::string_view max = "18446744073709551615";
  return digits.size() > max.size() || (digits.size() == max.size() && digits > max);
}

// Whether the request line at the start of `input` is well formed but for
// its version, one that is not 1.0 or 1.1; Beast refuses those as malformed.
// The line must end in CRLF or not have ended yet: one broken by a bare CR or
// LF is malformed whatever its version says.
bool IsOtherVersion(std::string_view input) {
  const std::string_view line = input.substr(0, input.find_first_of("\r\n"));
  const std::string_view end = input.substr(line.size());
  if (!end.empty() && end != "\r" && end.substr(0, 2) != "\r\n") return false;
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first == 0 || first == std::string_view::npos || second == first + 1 ||
      second == std::string_view::npos) {
    return false;
  }
  const std::string_view version = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
         version[6] == '.' && digit(version[7]) && version != "HTTP/1.0" && version != "HTTP/1.1";
}

// Whether the chunk-size line, and the trailer after a last chunk, at the
// start of `rest` (after the CRLF that ends the chunk before it) are
// malformed in a way Beast would wait on: a bare line end, where Beast takes
// a trailer only once its CRLF CRLF came; or a quoted extension value still
// open at the end of its line, which Beast reads on past the line, though a
// quoted string never holds a line break.
bool IsStalledChunkText(std::string_view rest) {
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
  if (HasBareLineBreak(rest)) return true;
  const auto end = rest.find("\r\n");
  if (end == std::string_view::npos) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < end; ++i) {
    if (rest[i] == '"') {
      quoted = !quoted;
    } else if (quoted && rest[i] == '\\') {
      ++i;
    }
  }
  return quoted;
}

HttpRefusal FromBeast(const error_code& ec, std::string_view failed_line) {
  if (ec == http::error::header_limit) return {431, "request header too large"};
  if (ec == http::error::body_limit) return {413, "body too large"};
  if (ec == http::error::bad_content_length) {
    if (IsHugeContentLength(failed_line)) return {413, "body too large"};
    return {400, "Content-Length must be one decimal number, without Transfer-Encoding"};
  }
  if (ec == http::error::bad_transfer_encoding) {
    return {400, "Transfer-Encoding must come once, without Content-Length"};
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return {400, "malformed chunked body"};
  }
  if (ec == http::error::bad_method) return {400, "malformed method"};
  if (ec == http::error::bad_target) return {400, "malformed request target"};
  if (ec == http::error::bad_version) {
    if (IsOtherVersion(failed_line)) return {505, "HTTP version not supported"};
    return {400, "malformed HTTP version"};
  }
  if (ec == http::error::bad_field) return {400, "malformed header line"};
  if (ec == http::error::bad_value) return {400, "malformed header value"};
  if (ec == http::error::bad_line_ending) return {400, "lines must end in CRLF"};
  return {400, "malformed request"};
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  // Each route has its own limit, set by ExpectBody; until then nothing is
  // refused for its length here.
  body_limit(kNoLimit);
  eager(false);
}

std::optional<std::uint64_t> RequestParser::content_length() const {
  const auto length = basic_parser::content_length();
  if (!length) return std::nullopt;
  return *length;
}

void RequestParser::Refuse(int status, std::string message, error_code& ec) {
  if (!refusal_) refusal_ = HttpRefusal{status, std::move(message)};
  ec = http::error::bad_value;
}

std::size_t RequestParser::Put(std::string_view bytes) {
  if (refusal_ || is_done() || (is_header_done() && !sink_)) return 0;
  // Beast asserts that a last chunk it has begun to read ("0\r\n" first in
  // a body) comes back with at least 5 bytes; a complete one ("0\r\n\r\n")
  // has them, so fewer wait for more.
  if (is_header_done() && chunked() && bytes.size() < 5 && !bytes.empty() && bytes[0] == '0') {
    return 0;
  }
  const bool in_head = !is_header_done();
  error_code ec;
  const std::size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (in_head && !refusal_ && HasFoldedLine(bytes.substr(0, used))) {
    refusal_ = HttpRefusal{400, "folded header lines are not accepted"};
  }
  if (ec && ec != http::error::need_more && !refusal_) {
    refusal_ = FromBeast(ec, bytes.substr(used));
  }
  if (ec == http::error::need_more && !refusal_) {
    if (in_head && HasBareLineBreak(bytes.substr(used))) {
      refusal_ = HttpRefusal{400, "lines must end in CRLF"};
    } else if (!in_head && chunked() && IsStalledChunkText(bytes.substr(used))) {
      refusal_ = HttpRefusal{400, "malformed chunked body"};
    }
  }
  return used;
}

void RequestParser::PutEof() {
  if (refusal_ || is_done() || !got_some()) return;
  const bool in_head = !is_header_done();
  error_code ec;
  put_eof(ec);
  if (!ec) return;
  if (in_head) {
    refusal_ = HttpRefusal{400, "request cut short"};
  } else if (chunked()) {
    refusal_ = HttpRefusal{400, "chunked body cut short"};
  } else {
    refusal_ = HttpRefusal{400, "body shorter than its Content-Length"};
  }
}

void RequestParser::ExpectBody(BodySink& sink, std::uint64_t limit) {
  sink_ = &sink;
  body_limit(limit);
  eager(true);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version, error_code& ec) {
  request_.method.assign(method_text.data(), method_text.size());
  version_ = version;
  const std::string_view whole(target.data(), target.size());
  if (whole.empty() || whole[0] != '/') {
    return Refuse(400, "request target must be an absolute path", ec);
  }
  const auto question = whole.find('?');
  const std::string_view raw_path =
      question == std::string_view::npos ? whole.substr(1) : whole.substr(1, question - 1);
  auto path = PercentDecode(raw_path, /*plus_is_blank=*/false);
  if (!path) return Refuse(400, "malformed request target", ec);
  request_.path = std::move(*path);
  if (question == std::string_view::npos) return;
  std::string_view query = whole.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), /*plus_is_blank=*/true);
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                      /*plus_is_blank=*/true);
    if (!name || !value) return Refuse(400, "malformed request target", ec);
    request_.query.emplace_back(std::move(*name), std::move(*value));
  }
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  const std::string_view text(value.data(), value.size());
  if (field == http::field::content_length) {
    if (has_length_) return Refuse(400, "Content-Length given twice", ec);
    has_length_ = true;
    if (!AllDigits(text)) {
      return Refuse(400, "Content-Length must be one decimal number, without Transfer-Encoding",
                    ec);
    }
  } else if (field == http::field::transfer_encoding) {
    if (!EqualsIgnoringCase(text, "chunked")) {
      return Refuse(400, "the only Transfer-Encoding taken is chunked", ec);
    }
  } else if (field == http::field::expect) {
    expects_continue_ = EqualsIgnoringCase(text, "100-continue");
  } else if (field == http::field::range) {
    // Which of two would be served is anyone's guess.
    if (has_range_) return Refuse(400, "Range given twice", ec);
    has_range_ = true;
  }
  std::string lower(name.data(), name.size());
  for (char& c : lower) c = Lower(c);
  request_.headers.emplace(std::move(lower), std::string(text));
}

void RequestParser::on_header_impl(error_code& ec) {
  if (version_ == 10 && chunked()) return Refuse(400, "chunked bodies need HTTP/1.1", ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  if (!sink_) Refuse(500, "internal error", ec);
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  if (!sink_->Write(std::string_view(body.data(), body.size()))) {
    HttpRefusal refusal = sink_->Refusal();
    Refuse(refusal.status, std::move(refusal.message), ec);
  }
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace vimzo::sandbox
