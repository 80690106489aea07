// The system's JSON: one writer and one reader for every module (container
// payloads, key files, the server's answers).
//
// What is written: ", " between members and elements, ": " after each key,
// keys in the order given, every character outside ASCII as a \uXXXX escape
// (a surrogate pair beyond the basic plane), the other escapes exactly as the
// host's json.dumps writes them, and floats as the host's repr(float). The
// text is therefore pure ASCII and identical to what the host's json module
// writes for the same value, so peers that hash, compare or re-read it agree.
//
// What is read: RFC 8259 JSON text in UTF-8. The reader is iterative and
// bounds nesting at kMaxJsonDepth, so no input can exhaust the stack.
#ifndef VIMZO_LIB_CODEC_JSON_H_
#define VIMZO_LIB_CODEC_JSON_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace vimzo::codec {

// Deepest nesting of arrays and objects that is written or read. The host's
// own json module gives up near 1000 levels (its recursion limit); 512 keeps
// every text we write readable by it.
inline constexpr std::size_t kMaxJsonDepth = 512;

inline constexpr char kJsonNonFiniteMessage[] = "Out of range float values are not JSON compliant";
inline constexpr char kJsonTooDeepMessage[] = "JSON nested deeper than 512 levels";

// The bytes are not well-formed UTF-8. `position` is the byte offset of the
// first bad sequence.
class InvalidUtf8 : public InvalidInput {
 public:
  explicit InvalidUtf8(std::size_t position);
  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

// The text is not a JSON document that this reader accepts. `reason` is the
// host json module's wording where it has one ("Expecting value",
// "Expecting ',' delimiter", "Extra data", ...); `position` is the byte
// offset at which the reader stopped. what() is "<reason> at byte <position>".
class JsonSyntaxError : public InvalidInput {
 public:
  JsonSyntaxError(std::string reason, std::size_t position);
  const std::string& reason() const { return reason_; }
  std::size_t position() const { return position_; }

 private:
  std::string reason_;
  std::size_t position_;
};

// An array or object opens deeper than kMaxJsonDepth (reason
// kJsonTooDeepMessage, position of its bracket).
class JsonTooDeep : public JsonSyntaxError {
 public:
  explicit JsonTooDeep(std::size_t position);
};

// Streaming writer of the system's JSON text.
//
// Calls must form one JSON value: Key only inside an object and before each
// member's value, End* matching Begin*. A call out of that order is a bug of
// the caller and throws std::logic_error. Content errors throw:
//  - InvalidUtf8 for a String/Key whose bytes are not UTF-8,
//  - InvalidInput(kJsonNonFiniteMessage) for NaN and infinities, which no
//    JSON peer can read,
//  - InvalidInput(kJsonTooDeepMessage) for nesting beyond kMaxJsonDepth,
//  - InvalidInput for RawInteger text that is not a JSON integer.
// After an exception the writer must not be used further.
class JsonWriter {
 public:
  JsonWriter() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Member names and strings as UTF-8.
  void Key(std::string_view utf8);
  void String(std::string_view utf8);

  // Member names and strings as code points, one per element, in the three
  // widths the host keeps its strings in. Lone surrogates are allowed and
  // written as their own \uXXXX escape, as the host's json.dumps does.
  void KeyCodePoints(std::span<const std::uint8_t> latin1);
  void KeyCodePoints(std::span<const std::uint16_t> ucs2);
  void KeyCodePoints(std::span<const std::uint32_t> ucs4);
  void StringCodePoints(std::span<const std::uint8_t> latin1);
  void StringCodePoints(std::span<const std::uint16_t> ucs2);
  void StringCodePoints(std::span<const std::uint32_t> ucs4);

  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // An integer of any size given as its decimal digits: -?(0|[1-9][0-9]*).
  void RawInteger(std::string_view digits);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // True once one complete value has been written.
  bool complete() const { return stack_.empty() && done_; }
  const std::string& text() const { return out_; }
  // Hands out the text; the writer is empty afterwards.
  std::string Release();

 private:
  struct Frame {
    bool is_object;
    bool awaiting_value;  // objects: a key was written, its value not yet
    std::size_t count;
  };
  void BeforeValue();
  void BeforeKey();
  void Open(bool is_object);
  template <typename Unit>
  void WriteCodePoints(bool is_key, std::span<const Unit> code_points);
  void Close(bool is_object);

  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
};

// The text JsonWriter::Double writes: the host's repr(float), i.e. the
// shortest text that reads back as the same double, in exponent form when the
// decimal exponent is below -4 or at least 16 (1e-05, 0.0001, 100.0, 1e+16).
// InvalidInput(kJsonNonFiniteMessage) for NaN and infinities.
std::string JsonDoubleText(double value);

// The JSON text of a document, by the convention above. Strings must be UTF-8
// (InvalidUtf8 otherwise); binary values are written as a string of their
// UTF-8 text; NaN, infinities and nesting beyond kMaxJsonDepth are refused
// with InvalidInput.
std::string WriteJson(const nlohmann::ordered_json& value);

// Reads one JSON document for C++ callers. Accepts what RFC 8259 allows plus
// a leading UTF-8 byte order mark, which is skipped. Objects keep their
// members in document order; a repeated name keeps its first position and
// its last value (as the host's json.loads does). Non-negative integers
// become number_unsigned, negative ones number_integer, everything with a
// fraction or exponent number_float.
// Throws InvalidUtf8 (checked first, over the whole input), JsonTooDeep, or
// JsonSyntaxError: for the host json module's syntax errors, for NaN and
// Infinity literals, for \u escapes of unpaired surrogates ("Lone surrogate
// in \\uXXXX escape"), and for integers beyond 64 bits and floats beyond the
// double range ("Number out of range"), which a C++ value cannot hold
// exactly.
nlohmann::ordered_json ReadJson(std::string_view utf8);

// ---- The event reader under ReadJson, for callers that build their own
// values (the host bindings). ----

// Receives a document's events in order. Views are valid only during the
// call. Exceptions thrown by a handler pass through ParseJson unchanged.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  // `text` is the number as written; `is_integer` when it has neither
  // fraction nor exponent. `position` is its byte offset, for errors.
  virtual void Number(std::string_view text, bool is_integer, std::size_t position) = 0;
  // NaN, Infinity or -Infinity (only with allow_nonfinite_literals).
  virtual void NonFinite(double value) = 0;
  // A string, or an object member's name. `text` is UTF-8; when
  // `may_hold_surrogates`, it is generalized UTF-8 that may hold surrogate
  // code points in their three-byte form (see JsonParseOptions).
  virtual void String(std::string_view text, bool may_hold_surrogates) = 0;
  virtual void Key(std::string_view text, bool may_hold_surrogates) = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

struct JsonParseOptions {
  // Read NaN, Infinity and -Infinity as the host's json.loads does.
  bool allow_nonfinite_literals = false;
  // Read \u escapes of unpaired surrogates (the host's json.loads turns
  // "\ud800" into a one-character string); such strings reach the handler
  // in generalized UTF-8.
  bool allow_lone_surrogates = false;
  // The input itself may hold surrogate code points in generalized UTF-8
  // (host text that holds lone surrogates). Implies allow_lone_surrogates.
  bool input_may_hold_surrogates = false;
};

// The options of the host bindings, which read as the host's json.loads does:
// NaN and Infinity literals and lone surrogate escapes; host text (not
// bytes) may itself hold surrogates.
JsonParseOptions HostJsonOptions(bool input_may_hold_surrogates);

// Reads one JSON document from `text` (no byte order mark: the caller strips
// one if it accepts it) and reports it to `handler`. The grammar, the error
// reasons and their positions are those of the host's json module (byte
// offsets here where the host counts characters). Throws InvalidUtf8 (the
// whole input is checked before anything is reported), JsonTooDeep and
// JsonSyntaxError.
void ParseJson(std::string_view text, JsonHandler& handler, const JsonParseOptions& options = {});

}  // namespace vimzo::codec

#endif  // VIMZO_LIB_CODEC_JSON_H_
