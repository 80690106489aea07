// The JSON reader on arbitrary bytes. Whatever it accepts must be writable,
// the written text must be ASCII, read back to an equal value and be written
// again unchanged; and any bytes given to the writer as a string are either
// refused as invalid UTF-8 or read back as the same string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/codec/json.h"
#include "lib/codec/utf8.h"

namespace {

using vimzo::codec::InvalidUtf8;
using vimzo::codec::IsValidUtf8;
using vimzo::codec::JsonWriter;
using vimzo::codec::ReadJson;
using vimzo::codec::WriteJson;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RoundTripDocument(std::string_view input) {
  nlohmann::ordered_json value;
  try {
    value = ReadJson(input);
  } catch (const vimzo::InvalidInput&) {
    return;
  }
  const std::string text = WriteJson(value);
  for (char c : text) Check((static_cast<unsigned char>(c) & 0x80) == 0);
  const nlohmann::ordered_json again = ReadJson(text);
  Check(again == value);
  Check(WriteJson(again) == text);
}

void RoundTripString(std::string_view input) {
  JsonWriter writer;
  try {
    writer.String(input);
  } catch (const InvalidUtf8&) {
    Check(!IsValidUtf8(input));
    return;
  }
  Check(IsValidUtf8(input));
  Check(ReadJson(writer.text()).get_ref<const std::string&>() == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTripDocument(input);
  RoundTripString(input);
  return 0;
}
