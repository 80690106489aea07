/*
 * Writes and reads JSON text by the host json module's conventions. JsonWriter checks the order of
 * calls against a stack of Frames and appends escaped text to one string; WriteJson walks an
 * ordered_json with an explicit stack and drives a JsonWriter. Parser checks UTF-8 once, then runs
 * a three-state loop that tracks open containers in a bit stack and reports events to a
 * JsonHandler. DomBuilder is the handler behind ReadJson and turns those events into an
 * ordered_json, while ReadJson skips a byte order mark and shifts error positions past it.
 */
#include "lib/codec/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lib/codec/utf8.h"

namespace vimzo::codec {

// ---- Errors ----

InvalidUtf8::InvalidUtf8(std::size_t position)
    : InvalidInput("invalid UTF-8 at byte " + std::to_string(position)), position_(position) {}

// The reason is kept apart from what() so that ReadJson can rebuild the error with a shifted
// position.
JsonSyntaxError::JsonSyntaxError(std::string reason, std::size_t position)
    : InvalidInput(reason + " at byte " + std::to_string(position)),
      reason_(std::move(reason)),
      position_(position) {}

JsonTooDeep::JsonTooDeep(std::size_t position) : JsonSyntaxError(kJsonTooDeepMessage, position) {}

namespace {

// ---- Escaping ----

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnitEscape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHexDigits[(unit >> 12) & 0xF],
                          kHexDigits[(unit >> 8) & 0xF],
                          kHexDigits[(unit >> 4) & 0xF],
                          kHexDigits[unit & 0xF]};
  // The array holds exactly six characters and no terminator, so sizeof appends all of them.
  out.append(escape, sizeof escape);
}

// True for the characters the host's json.dumps writes as they are.
bool IsPlain(std::uint32_t c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// One code point as the host's ensure_ascii escaping writes it.
void AppendEscaped(std::string& out, std::uint32_t c) {
  // Quote and backslash fail IsPlain and must be caught here first; the five short control escapes
  // match the host's json.dumps.
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (IsPlain(c)) {
    out.push_back(static_cast<char>(c));
  } else if (c >= 0x10000) {
    // Splits a code point beyond the basic plane into a surrogate pair. For U+1F600, v is 0xF600,
    // so the high unit is 0xD800|0x3D = 0xD83D and the low unit is 0xDC00|0x200 = 0xDE00.
    const std::uint32_t v = c - 0x10000;
    AppendUnitEscape(out, 0xD800 | (v >> 10));
    AppendUnitEscape(out, 0xDC00 | (v & 0x3FF));
  } else {
    // Covers other control characters and everything from 0x7F to 0xFFFF, lone surrogates
    // included, as one escape each.
    AppendUnitEscape(out, c);
  }
}

// A quoted string from UTF-8 that has already been checked.
void AppendQuotedUtf8(std::string& out, std::string_view text) {
  // Reserves enough for the case where no byte needs an escape.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  // Copies each maximal run of plain bytes with one append, then decodes and escapes the single
  // code point that stopped the run.
  while (i < size) {
    std::size_t run = i;
    while (run < size && IsPlain(data[run])) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= size) break;
    const unsigned char lead = data[i];
    std::uint32_t c;
    // Relies on text that already passed CheckUtf8: the lead byte decides the sequence length, and
    // each continuation byte adds its low six bits. A lead below 0x80 here is a control character,
    // quote, backslash or DEL.
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if (lead < 0xE0) {
      // For example "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
      c = ((lead & 0x1Fu) << 6) | (data[i + 1] & 0x3Fu);
      i += 2;
    } else if (lead < 0xF0) {
      c = ((lead & 0x0Fu) << 12) | ((data[i + 1] & 0x3Fu) << 6) | (data[i + 2] & 0x3Fu);
      i += 3;
    } else {
      c = ((lead & 0x07u) << 18) | ((data[i + 1] & 0x3Fu) << 12) | ((data[i + 2] & 0x3Fu) << 6) |
          (data[i + 3] & 0x3Fu);
      i += 4;
    }
    AppendEscaped(out, c);
  }
  out.push_back('"');
}

// FindInvalidUtf8 returns kValidUtf8 for good input, otherwise the offset of the first bad
// sequence.
void CheckUtf8(std::string_view text) {
  const std::size_t bad = FindInvalidUtf8(text);
  if (bad != kValidUtf8) throw InvalidUtf8(bad);
}

template <typename Unit>
void AppendQuotedCodePoints(std::string& out, std::span<const Unit> code_points) {
  // Each unit is taken as a whole code point with no decoding, so surrogate values pass through as
  // their own escape; the reserve assumes one output byte per unit.
  out.reserve(out.size() + code_points.size() + 2);
  out.push_back('"');
  for (const Unit unit : code_points) {
    const auto c = static_cast<std::uint32_t>(unit);
    if (IsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Only non-plain units reach this range check, since plain ones are all below 0x7F.
      if (c > 0x10FFFF) throw InvalidInput("code point beyond U+10FFFF");
      AppendEscaped(out, c);
    }
  }
  out.push_back('"');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)
bool IsJsonInteger(std::string_view text) {
  // Accepts "0", "-12" and "-0"; rejects "", "-", "01" and "+1".
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size()) return false;
  // A leading zero must be the last character, so "0" passes and "00" fails.
  if (text[i] == '0') return i + 1 == text.size();
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Floats ----

std::string JsonDoubleText(double value) {
  if (!std::isfinite(value)) throw InvalidInput(kJsonNonFiniteMessage);
  // The shortest round-trip digits, then laid out the way the host's repr
  // lays them out.
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back as the same
  // double; for example 100.0 comes out as "1e+02".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Collects the mantissa digits without the point and parses the exponent, dropping a '+' that
  // from_chars would not accept.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  // This is repr's rule: decimal exponents from -4 to 15 are laid out positionally, and all others
  // use exponent form.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const int int_len = exponent + 1;
      // Pads with zeros when the digits end before the point. For 100.0, digits "1" and exponent 2
      // give int_len 3, so the output is "1" + "00" + ".0" = "100.0". For 123.456, digits "123456"
      // are split after 3 as "123.456".
      if (n <= int_len) {
        out += digits;
        out.append(static_cast<std::size_t>(int_len - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(int_len));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(int_len));
      }
    } else {
      // For 0.0001 the exponent is -4, so three zeros follow "0." and then the digit "1", giving
      // "0.0001".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    // For 1e16 this gives "1e+16"; for 1.5e-05 it gives "1.5e-05", since the exponent always has
    // at least two digits.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  }
  return out;
}

// ---- JsonWriter ----

void JsonWriter::BeforeValue() {
  // At top level there is no separator to write, but a second value after a finished one is
  // refused.
  if (stack_.empty()) {
    if (done_) throw std::logic_error("JsonWriter: a second top-level value");
    return;
  }
  Frame& frame = stack_.back();
  // In an object the separator was already written by BeforeKey, so a value is only allowed
  // straight after a key.
  if (frame.is_object) {
    if (!frame.awaiting_value) throw std::logic_error("JsonWriter: an object member needs a Key");
    frame.awaiting_value = false;
  } else {
    // In an array, every element except the first is preceded by ", ".
    if (frame.count > 0) out_ += ", ";
    ++frame.count;
  }
}

void JsonWriter::BeforeKey() {
  // Refuses a key outside an object and two keys in a row, which would leave a member without a
  // value.
  if (stack_.empty() || !stack_.back().is_object || stack_.back().awaiting_value) {
    throw std::logic_error("JsonWriter: Key outside an object or without a value");
  }
  Frame& frame = stack_.back();
  if (frame.count > 0) out_ += ", ";
  ++frame.count;
  frame.awaiting_value = true;
}

void JsonWriter::Open(bool is_object) {
  // The depth is checked before BeforeValue, so a refused container writes nothing and changes no
  // counter.
  if (stack_.size() >= kMaxJsonDepth) throw InvalidInput(kJsonTooDeepMessage);
  BeforeValue();
  stack_.push_back({is_object, false, 0});
  out_.push_back(is_object ? '{' : '[');
}

void JsonWriter::Close(bool is_object) {
  // Also refuses to close an object whose last key still waits for its value.
  if (stack_.empty() || stack_.back().is_object != is_object || stack_.back().awaiting_value) {
    throw std::logic_error("JsonWriter: End does not match an open container");
  }
  stack_.pop_back();
  out_.push_back(is_object ? '}' : ']');
  // Closing the outermost container completes the document, so that BeforeValue rejects any
  // further top-level value.
  if (stack_.empty()) done_ = true;
}

void JsonWriter::BeginObject() { Open(true); }
void JsonWriter::EndObject() { Close(true); }
void JsonWriter::BeginArray() { Open(false); }
void JsonWriter::EndArray() { Close(false); }

void JsonWriter::Key(std::string_view utf8) {
  // The UTF-8 check runs first, so an invalid key throws before any separator or counter changes.
  CheckUtf8(utf8);
  BeforeKey();
  AppendQuotedUtf8(out_, utf8);
  out_ += ": ";
}

void JsonWriter::String(std::string_view utf8) {
  CheckUtf8(utf8);
  BeforeValue();
  AppendQuotedUtf8(out_, utf8);
  // A scalar written at top level is the whole document.
  if (stack_.empty()) done_ = true;
}

template <typename Unit>
void JsonWriter::WriteCodePoints(bool is_key, std::span<const Unit> code_points) {
  // The six KeyCodePoints and StringCodePoints overloads share this path and differ only in the
  // unit width and whether a key or a value is written.
  if (is_key) {
    BeforeKey();
  } else {
    BeforeValue();
  }
  AppendQuotedCodePoints(out_, code_points);
  if (is_key) {
    out_ += ": ";
  } else if (stack_.empty()) {
    done_ = true;
  }
}

void JsonWriter::KeyCodePoints(std::span<const std::uint8_t> latin1) {
  WriteCodePoints(true, latin1);
}
void JsonWriter::KeyCodePoints(std::span<const std::uint16_t> ucs2) { WriteCodePoints(true, ucs2); }
void JsonWriter::KeyCodePoints(std::span<const std::uint32_t> ucs4) { WriteCodePoints(true, ucs4); }
void JsonWriter::StringCodePoints(std::span<const std::uint8_t> latin1) {
  WriteCodePoints(false, latin1);
}
void JsonWriter::StringCodePoints(std::span<const std::uint16_t> ucs2) {
  WriteCodePoints(false, ucs2);
}
void JsonWriter::StringCodePoints(std::span<const std::uint32_t> ucs4) {
  WriteCodePoints(false, ucs4);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  if (stack_.empty()) done_ = true;
}

void JsonWriter::RawInteger(std::string_view digits) {
  // The digits are validated before BeforeValue, so refused text leaves the writer's state as it
  // was.
  if (!IsJsonInteger(digits)) throw InvalidInput("not a JSON integer: " + std::string(digits));
  BeforeValue();
  out_ += digits;
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Double(double value) {
  // The text is built before BeforeValue, so a NaN or an infinity throws before any separator is
  // written.
  std::string text = JsonDoubleText(value);
  BeforeValue();
  out_ += text;
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  if (stack_.empty()) done_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  if (stack_.empty()) done_ = true;
}

std::string JsonWriter::Release() {
  // A moved-from string is left in a valid but unspecified state, so clear() makes the writer
  // empty for certain; the stack and done_ are reset as well, so the writer can start a new
  // document.
  std::string text = std::move(out_);
  out_.clear();
  stack_.clear();
  done_ = false;
  return text;
}

// ---- WriteJson ----

std::string WriteJson(const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  JsonWriter writer;
  // An open container in the walk and the index of its next child to write.
  struct Open {
    const Json* node;
    std::size_t next;
  };
  std::vector<Open> stack;
  // Scalars are written at once; containers are opened and pushed, so that
  // the walk needs no recursion however deep the document is.
  auto visit = [&](const Json& node) {
    switch (node.type()) {
      case Json::value_t::object:
        writer.BeginObject();
        // Keeps a pointer into the document, which stays valid because the walk only reads a const
        // value.
        stack.push_back({&node, 0});
        break;
      case Json::value_t::array:
        writer.BeginArray();
        stack.push_back({&node, 0});
        break;
      case Json::value_t::string:
        writer.String(node.get_ref<const Json::string_t&>());
        break;
      case Json::value_t::boolean:
        writer.Bool(node.get<bool>());
        break;
      case Json::value_t::number_integer:
        writer.Int(node.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        writer.Uint(node.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        writer.Double(node.get<double>());
        break;
      case Json::value_t::null:
        writer.Null();
        break;
      // Binary bytes go through String and must therefore pass its UTF-8 check.
      case Json::value_t::binary: {
        const auto& bytes = node.get_binary();
        writer.String(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
      }
      case Json::value_t::discarded:
        throw InvalidInput("a discarded JSON value cannot be written");
    }
  };
  visit(value);
  while (!stack.empty()) {
    const Json* node = stack.back().node;
    // The post-increment advances the frame, so the next pass writes the following child.
    const std::size_t index = stack.back().next++;
    if (node->is_object()) {
      const auto& members = node->get_ref<const Json::object_t&>();
      // An index equal to the size means every member has been written.
      if (index == members.size()) {
        writer.EndObject();
        stack.pop_back();
        continue;
      }
      // ordered_json's object_t keeps its members in a vector, so begin() plus an index reaches
      // the member in document order.
      const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(index));
      writer.Key(member.first);
      visit(member.second);
    } else {
      const auto& elements = node->get_ref<const Json::array_t&>();
      if (index == elements.size()) {
        writer.EndArray();
        stack.pop_back();
        continue;
      }
      visit(elements[index]);
    }
  }
  return writer.Release();
}

// ---- ParseJson ----

namespace {

// Only the four whitespace characters of the JSON grammar count; other space characters are
// errors.
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHighSurrogate(std::int32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::int32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The grammar, the reasons and the positions follow the host's json module
// (its C scanner), so that the host bindings can report its very errors.
class Parser {
 public:
  Parser(std::string_view text, JsonHandler& handler, const JsonParseOptions& options)
      : text_(text), data_(text.data()), size_(text.size()), handler_(handler), options_(options) {}

  // A state machine in place of recursion. kValue expects any value, kMemberName expects a quoted
  // name and a colon, and kAfterValue expects a comma, a closing bracket, or the end of input once
  // every container has closed.
  void Run() {
    // The whole input is checked here, so later byte scans can trust multibyte sequences and no
    // event is sent for invalid text.
    const std::size_t bad = FindInvalidUtf8(text_, options_.input_may_hold_surrogates);
    if (bad != kValidUtf8) throw InvalidUtf8(bad);

    enum class State { kValue, kMemberName, kAfterValue };
    State state = State::kValue;
    SkipWhitespace();
    while (true) {
      switch (state) {
        case State::kValue: {
          if (pos_ >= size_) Fail("Expecting value", pos_);
          const char c = data_[pos_];
          if (c == '"') {
            ScanString(/*is_key=*/false);
          } else if (c == '{' || c == '[') {
            const bool is_object = c == '{';
            // The limit is checked before the handler hears of the container, and the error's
            // position is its bracket.
            if (open_.size() >= kMaxJsonDepth) throw JsonTooDeep(pos_);
            if (is_object) {
              handler_.BeginObject();
            } else {
              handler_.BeginArray();
            }
            open_.push_back(is_object);
            ++pos_;
            SkipWhitespace();
            // An empty container closes at once and goes on to kAfterValue; otherwise the loop
            // continues and skips that state change.
            if (pos_ < size_ && data_[pos_] == (is_object ? '}' : ']')) {
              ++pos_;
              Close();
            } else {
              state = is_object ? State::kMemberName : State::kValue;
              continue;
            }
          } else if (Literal("null")) {
            handler_.Null();
          } else if (Literal("true")) {
            handler_.Bool(true);
          } else if (Literal("false")) {
            handler_.Bool(false);
          } else if (options_.allow_nonfinite_literals && Literal("NaN")) {
            handler_.NonFinite(std::numeric_limits<double>::quiet_NaN());
          } else if (options_.allow_nonfinite_literals && Literal("Infinity")) {
            handler_.NonFinite(std::numeric_limits<double>::infinity());
          } else if (options_.allow_nonfinite_literals && Literal("-Infinity")) {
            handler_.NonFinite(-std::numeric_limits<double>::infinity());
          } else {
            // Reached when no literal matched. "-Infinity" is tried before this call because its
            // '-' would otherwise start a number that ScanNumber refuses with "Expecting value".
            ScanNumber();
          }
          state = State::kAfterValue;
          break;
        }
        case State::kMemberName: {
          if (pos_ >= size_ || data_[pos_] != '"') {
            Fail("Expecting property name enclosed in double quotes", pos_);
          }
          ScanString(/*is_key=*/true);
          SkipWhitespace();
          if (pos_ >= size_ || data_[pos_] != ':') Fail("Expecting ':' delimiter", pos_);
          ++pos_;
          SkipWhitespace();
          state = State::kValue;
          break;
        }
        case State::kAfterValue: {
          SkipWhitespace();
          if (open_.empty()) {
            // Only whitespace may follow the outermost value; for example "1 2" fails with "Extra
            // data" at the "2".
            if (pos_ != size_) Fail("Extra data", pos_);
            return;
          }
          const bool is_object = open_.back();
          if (pos_ < size_ && data_[pos_] == (is_object ? '}' : ']')) {
            ++pos_;
            Close();
            break;
          }
          // For example "[1 2]" fails with "Expecting ',' delimiter" at the "2".
          if (pos_ >= size_ || data_[pos_] != ',') Fail("Expecting ',' delimiter", pos_);
          ++pos_;
          SkipWhitespace();
          state = is_object ? State::kMemberName : State::kValue;
          break;
        }
      }
    }
  }

 private:
  [[noreturn]] static void Fail(const char* reason, std::size_t position) {
    throw JsonSyntaxError(reason, position);
  }

  void SkipWhitespace() {
    while (pos_ < size_ && IsWhitespace(data_[pos_])) ++pos_;
  }

  // substr clamps at the end of the text, so a word cut short simply compares unequal.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void Close() {
    const bool is_object = open_.back();
    open_.pop_back();
    if (is_object) {
      handler_.EndObject();
    } else {
      handler_.EndArray();
    }
  }

  bool DigitAt(std::size_t i) const { return i < size_ && IsDigit(data_[i]); }

  // The host's number scan: a fraction needs a digit after the point and an
  // exponent a digit after its sign, else the number ends before them.
  void ScanNumber() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    // A lone "-" at the end fails at the sign's own position.
    if (data_[i] == '-') {
      ++i;
      if (i >= size_) Fail("Expecting value", start);
    }
    // A leading zero ends the integer part, so "01" scans as "0" and the "1" is left to fail in
    // kAfterValue.
    if (data_[i] >= '1' && data_[i] <= '9') {
      ++i;
      while (DigitAt(i)) ++i;
    } else if (data_[i] == '0') {
      ++i;
    } else {
      Fail("Expecting value", start);
    }
    bool is_integer = true;
    // "1." keeps only "1" as an integer, and the point is left for the next state to reject.
    if (i + 1 < size_ && data_[i] == '.' && IsDigit(data_[i + 1])) {
      is_integer = false;
      i += 2;
      while (DigitAt(i)) ++i;
    }
    // The exponent is scanned in tentative form: if no digit follows the 'e' or its sign, i
    // returns to the 'e' and the number ends there. "1e5" is a float, while "1e+" gives the
    // integer "1".
    if (i + 1 < size_ && (data_[i] == 'e' || data_[i] == 'E')) {
      const std::size_t e_start = i;
      ++i;
      if (i + 1 < size_ && (data_[i] == '-' || data_[i] == '+')) ++i;
      while (DigitAt(i)) ++i;
      if (IsDigit(data_[i - 1])) {
        is_integer = false;
      } else {
        i = e_start;
      }
    }
    pos_ = i;
    handler_.Number(text_.substr(start, i - start), is_integer, start);
  }

  // Callers ensure that four characters exist from at; any non-hex character yields -1.
  int Hex4(std::size_t at) const {
    int value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = HexValue(data_[at + k]);
      if (digit < 0) return -1;
      value = (value << 4) | digit;
    }
    return value;
  }

  void ScanString(bool is_key) {
    const std::size_t begin = pos_;
    ++pos_;
    std::size_t chunk = pos_;
    bool escaped = false;
    // Starts true when the input itself may hold surrogates, because such bytes in a raw chunk are
    // passed on without being looked at.
    bool surrogates = options_.input_may_hold_surrogates;
    while (true) {
      while (pos_ < size_) {
        const auto c = static_cast<unsigned char>(data_[pos_]);
        // Bytes of 0x80 and above pass here unchecked, since Run already validated the UTF-8.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ >= size_) Fail("Unterminated string starting at", begin);
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c < 0x20) Fail("Invalid control character at", pos_);
      if (c == '"') {
        std::string_view value;
        // A string with no escapes is passed as a view into the input; only escaped strings are
        // assembled in scratch_.
        if (escaped) {
          scratch_.append(data_ + chunk, pos_ - chunk);
          value = scratch_;
        } else {
          value = text_.substr(chunk, pos_ - chunk);
        }
        ++pos_;
        if (is_key) {
          handler_.Key(value, surrogates);
        } else {
          handler_.String(value, surrogates);
        }
        return;
      }
      // A backslash.
      if (!escaped) {
        // scratch_ is shared by all strings and is cleared only at the first escape of each one.
        scratch_.clear();
        escaped = true;
      }
      // Copies the raw run that came before this backslash.
      scratch_.append(data_ + chunk, pos_ - chunk);
      ++pos_;
      if (pos_ >= size_) Fail("Unterminated string starting at", begin);
      const char e = data_[pos_];
      if (e != 'u') {
        char decoded;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            decoded = e;
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          default:
            // The position reported is the backslash's, one before the bad escape character.
            Fail("Invalid \\escape", pos_ - 1);
        }
        scratch_.push_back(decoded);
        ++pos_;
      } else {
        const std::size_t u = pos_;
        // The host wants at least one character after the four digits.
        if (u + 5 >= size_) Fail("Invalid \\uXXXX escape", u);
        std::int32_t code_point = Hex4(u + 1);
        if (code_point < 0) Fail("Invalid \\uXXXX escape", u);
        pos_ = u + 5;
        if (IsHighSurrogate(code_point) && pos_ + 6 < size_ && data_[pos_] == '\\' &&
            data_[pos_ + 1] == 'u') {
          const std::int32_t low = Hex4(pos_ + 2);
          if (low < 0) Fail("Invalid \\uXXXX escape", pos_ + 1);
          // If the second escape is not a low surrogate, it is left for the next pass and the high
          // one stays unpaired.
          if (IsLowSurrogate(low)) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
        }
        // An unpaired surrogate is refused unless the options allow it; when allowed, the handler
        // is told the string may hold surrogates.
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
          if (!options_.allow_lone_surrogates && !options_.input_may_hold_surrogates) {
            Fail("Lone surrogate in \\uXXXX escape", u);
          }
          surrogates = true;
        }
        AppendUtf8(scratch_, static_cast<char32_t>(code_point));
      }
      // The next raw run starts just after this escape.
      chunk = pos_;
    }
  }

  std::string_view text_;
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  JsonHandler& handler_;
  const JsonParseOptions& options_;
  // One entry per open container, innermost last; its size is the current depth.
  std::vector<bool> open_;  // true for an object
  // The buffer for escaped strings, reused across strings to avoid reallocating.
  std::string scratch_;
};

// Whether a number that from_chars found out of range overflows (rather than
// underflows): its leading digit's decimal place plus its exponent.
bool DecimalOverflows(std::string_view text) {
  // Only called after from_chars reported out of range, so it need only decide the direction.
  // "1e400" gives place 0 plus exponent 400, which overflows; "0.001e-400" gives place -3 plus
  // -400, which underflows.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  const std::size_t int_end = i;
  bool found = false;
  std::int64_t place = 0;
  for (std::size_t k = int_start; k < int_end; ++k) {
    if (text[k] != '0') {
      place = static_cast<std::int64_t>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) {
      if (!found && text[i] != '0') {
        place = -static_cast<std::int64_t>(i - frac_start + 1);
        found = true;
      }
      ++i;
    }
  }
  // No nonzero digit means the value is zero, which cannot overflow.
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Stops growing at a billion so that a long exponent cannot overflow the int64; the digits
      // here were already checked by the scanner.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

// Builds an ordered_json document from the reader's events.
class DomBuilder final : public JsonHandler {
 public:
  using Json = nlohmann::ordered_json;

  // Moves the document out, so it is meant to be called once after parsing.
  Json Take() { return std::move(root_); }

  void Null() override { Put(Json(nullptr)); }
  void Bool(bool value) override { Put(Json(value)); }

  void Number(std::string_view text, bool is_integer, std::size_t position) override {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (is_integer) {
      // The sign picks the type: negatives go to int64, and all others go to uint64, so
      // "18446744073709551615" fits and one more does not.
      if (text.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) {
          throw JsonSyntaxError("Number out of range", position);
        }
        Put(Json(value));
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) {
          throw JsonSyntaxError("Number out of range", position);
        }
        Put(Json(value));
      }
      return;
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      if (DecimalOverflows(text)) throw JsonSyntaxError("Number out of range", position);
      // An underflow becomes a zero with the number's own sign instead of an error.
      value = text.front() == '-' ? -0.0 : 0.0;
    }
    Put(Json(value));
  }

  void NonFinite(double value) override { Put(Json(value)); }

  void String(std::string_view text, bool) override { Put(Json(std::string(text))); }
  // The name is held until Put files the member's value under it.
  void Key(std::string_view text, bool) override { key_.assign(text); }

  // The new container is placed in its parent first; the pointer Put returns becomes the frame
  // that later values go into.
  void BeginObject() override { stack_.push_back({Put(Json::object()), {}}); }
  void BeginArray() override { stack_.push_back({Put(Json::array()), {}}); }
  void EndObject() override { stack_.pop_back(); }
  void EndArray() override { stack_.pop_back(); }

 private:
  // Objects up to this size find a repeated name by a linear scan; larger
  // ones keep an index, so that many members cost no quadratic time.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node;  // stable: its parent takes no new member while it is open
    // Maps a name to its position in the member vector; stays empty until the object reaches
    // kIndexFrom members.
    std::unordered_map<std::string, std::size_t> index;
  };

  // Places a value in the innermost open container, or as the root when none is open, and returns
  // where it now lives.
  Json* Put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.node->is_array()) {
      auto& elements = frame.node->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // ordered_map is a vector of pairs; append to it directly and keep the
    // first position of a repeated name with its last value.
    auto& members = frame.node->get_ref<Json::object_t&>();
    auto& vector = static_cast<std::vector<Json::object_t::value_type>&>(members);
    std::size_t found = vector.size();
    if (vector.size() < kIndexFrom) {
      for (std::size_t k = 0; k < vector.size(); ++k) {
        if (vector[k].first == key_) {
          found = k;
          break;
        }
      }
    } else {
      // The index is built in one pass the first time a Put finds kIndexFrom or more members.
      if (frame.index.empty()) {
        for (std::size_t k = 0; k < vector.size(); ++k) frame.index.emplace(vector[k].first, k);
      }
      const auto it = frame.index.find(key_);
      if (it != frame.index.end()) found = it->second;
    }
    // A repeated name replaces the earlier value in its original position.
    if (found < vector.size()) {
      vector[found].second = std::move(value);
      return &vector[found].second;
    }
    // Once the index exists, each new member is added to it so that it stays in step with the
    // vector.
    if (!frame.index.empty()) frame.index.emplace(key_, vector.size());
    // key_ is moved from here; the next Key event assigns it again.
    vector.emplace_back(std::move(key_), std::move(value));
    return &vector.back().second;
  }

  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

JsonParseOptions HostJsonOptions(bool input_may_hold_surrogates) {
  JsonParseOptions options;
  options.allow_nonfinite_literals = true;
  options.allow_lone_surrogates = true;
  options.input_may_hold_surrogates = input_may_hold_surrogates;
  return options;
}

void ParseJson(std::string_view text, JsonHandler& handler, const JsonParseOptions& options) {
  // ReadJson reaches this with default options, so it refuses NaN and Infinity literals and lone
  // surrogate escapes.
  Parser(text, handler, options).Run();
}

nlohmann::ordered_json ReadJson(std::string_view utf8) {
  // Positions in errors count from the caller's first byte, mark included.
  const std::size_t skipped = utf8.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  // Errors from DomBuilder, such as "Number out of range", pass through ParseJson and are shifted
  // here as well.
  DomBuilder builder;
  try {
    ParseJson(utf8.substr(skipped), builder);
  } catch (const InvalidUtf8& e) {
    // With a mark skipped, positions count from the byte after it, so 3 is added; an error at the
    // first byte after the mark becomes position 3.
    if (skipped == 0) throw;
    throw InvalidUtf8(e.position() + skipped);
  } catch (const JsonTooDeep& e) {
    // JsonTooDeep is caught ahead of its base JsonSyntaxError so that the rethrown error keeps its
    // type.
    if (skipped == 0) throw;
    throw JsonTooDeep(e.position() + skipped);
  } catch (const JsonSyntaxError& e) {
    if (skipped == 0) throw;
    throw JsonSyntaxError(e.reason(), e.position() + skipped);
  }
  return builder.Take();
}

}  // namespace vimzo::codec
