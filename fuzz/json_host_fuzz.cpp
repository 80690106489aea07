// The JSON event reader with the options the host bindings read with
// (NaN and Infinity literals, lone surrogate escapes, host text that holds
// surrogates). Whatever it accepts must come out as one well-formed value
// whose strings are (generalized) UTF-8 and whose numbers are the input's own
// text; widening the options never changes what a document reads as, and
// only the reader's own error kinds leave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/codec/json.h"
#include "lib/codec/utf8.h"

namespace {

namespace codec = vimzo::codec;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Checks the order of events as they come and keeps a trace of them.
class Checker : public codec::JsonHandler {
 public:
  explicit Checker(std::string_view input) : input_(input) {}

  void Null() override { Value("n"); }
  void Bool(bool value) override { Value(value ? "t" : "f"); }
  void Number(std::string_view text, bool is_integer, std::size_t position) override {
    Check(!text.empty() && position <= input_.size() &&
          input_.substr(position, text.size()) == text);
    Check(is_integer == (text.find_first_of(".eE") == std::string_view::npos));
    Value("#" + std::string(text));
  }
  void NonFinite(double value) override {
    Check(value != value || value == 2 * value);  // NaN or an infinity
    Value(value != value ? "nan" : value > 0 ? "inf" : "-inf");
  }
  void String(std::string_view text, bool may_hold_surrogates) override {
    CheckText(text, may_hold_surrogates);
    Value("s" + std::string(text));
  }
  void Key(std::string_view text, bool may_hold_surrogates) override {
    CheckText(text, may_hold_surrogates);
    Check(!stack_.empty() && stack_.back() == '{' && !awaiting_value_);
    awaiting_value_ = true;
    trace_.push_back("k" + std::string(text));
  }
  void BeginObject() override { Open('{'); }
  void EndObject() override { Close('{'); }
  void BeginArray() override { Open('['); }
  void EndArray() override { Close('['); }

  bool complete() const { return done_ && stack_.empty(); }
  const std::vector<std::string>& trace() const { return trace_; }

 private:
  void CheckText(std::string_view text, bool may_hold_surrogates) const {
    Check(codec::FindInvalidUtf8(text, may_hold_surrogates) == codec::kValidUtf8);
  }
  void BeforeValue() {
    Check(!done_);
    if (!stack_.empty() && stack_.back() == '{') {
      Check(awaiting_value_);
      awaiting_value_ = false;
    }
  }
  void Value(const std::string& event) {
    BeforeValue();
    trace_.push_back(event);
    if (stack_.empty()) done_ = true;
  }
  void Open(char kind) {
    BeforeValue();
    stack_.push_back(kind);
    Check(stack_.size() <= codec::kMaxJsonDepth);
    trace_.push_back(std::string(1, kind));
  }
  void Close(char kind) {
    Check(!stack_.empty() && stack_.back() == kind && !awaiting_value_);
    stack_.pop_back();
    trace_.push_back(kind == '{' ? "}" : "]");
    if (stack_.empty()) done_ = true;
  }

  std::string_view input_;
  std::vector<char> stack_;
  bool awaiting_value_ = false;
  bool done_ = false;
  std::vector<std::string> trace_;
};

// The trace of an accepted document, or nothing for one the reader refuses
// with its own errors (anything else escapes and ends the run).
std::optional<std::vector<std::string>> Read(std::string_view input,
                                             const codec::JsonParseOptions& options) {
  Checker checker(input);
  try {
    codec::ParseJson(input, checker, options);
  } catch (const codec::JsonSyntaxError& e) {
    Check(e.position() <= input.size());
    return std::nullopt;
  } catch (const codec::InvalidUtf8& e) {
    Check(e.position() < input.size());
    return std::nullopt;
  }
  Check(checker.complete());
  return checker.trace();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<std::string>> strict = Read(input, {});
  std::optional<std::vector<std::string>> bytes = Read(input, codec::HostJsonOptions(false));
  std::optional<std::vector<std::string>> text = Read(input, codec::HostJsonOptions(true));
  if (strict) Check(bytes && *bytes == *strict);
  if (bytes) Check(text && *text == *bytes);
  return 0;
}
