#include "lib/codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/codec/utf8.h"

namespace vimzo::codec {
namespace {

using Json = nlohmann::ordered_json;

std::string WriteString(std::string_view utf8) {
  JsonWriter writer;
  writer.String(utf8);
  return writer.Release();
}

// ---- Writer ----

TEST(JsonWriterTest, EscapesAsTheHostsJsonDumps) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},  // DEL is escaped too
      {"/", R"("/")"},          // the solidus is not
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // beyond the basic plane: a pair
      {"\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(WriteString(c.input), c.expected);
  }
}

TEST(JsonWriterTest, WritesHostCodePointsWithLoneSurrogatesAsTheirOwnEscape) {
  const std::vector<std::uint8_t> latin1 = {'a', 0xE9, 0x7F, '"'};
  const std::vector<std::uint16_t> ucs2 = {0x20AC, 0xD800, 'x', 0xDE00, 0xD83D, 0xDE00};
  const std::vector<std::uint32_t> ucs4 = {0x1F600, 0xDBFF, 0x10FFFF, '\n'};
  JsonWriter writer;
  writer.BeginObject();
  writer.KeyCodePoints(std::span<const std::uint8_t>(latin1));
  writer.StringCodePoints(std::span<const std::uint16_t>(ucs2));
  writer.KeyCodePoints(std::span<const std::uint32_t>(ucs4));
  writer.StringCodePoints(std::span<const std::uint8_t>(latin1));
  writer.EndObject();
  EXPECT_EQ(writer.text(), R"({"a\u00e9\u007f\"": "\u20ac\ud800x\ude00\ud83d\ude00", )"
                           R"("\ud83d\ude00\udbff\udbff\udfff\n": "a\u00e9\u007f\""})");

  const std::vector<std::uint32_t> beyond = {0x110000};
  JsonWriter refused;
  EXPECT_THROW(refused.StringCodePoints(std::span<const std::uint32_t>(beyond)), InvalidInput);
}

TEST(JsonWriterTest, WritesDoublesAsTheHostsRepr) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-4.9406564584124654e-322, "-4.94e-322"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(JsonDoubleText(c.value), c.expected);
    JsonWriter writer;
    writer.Double(c.value);
    EXPECT_EQ(writer.text(), c.expected);
  }
}

TEST(JsonWriterTest, RefusesNanAndInfinities) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    JsonWriter writer;
    try {
      writer.Double(value);
      FAIL() << "wrote " << writer.text();
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
    EXPECT_THROW(WriteJson(Json::array({1, value})), InvalidInput);
  }
}

TEST(JsonWriterTest, WritesIntegersOfEverySize) {
  JsonWriter writer;
  writer.BeginArray();
  writer.Int(std::numeric_limits<std::int64_t>::min());
  writer.Uint(std::numeric_limits<std::uint64_t>::max());
  writer.RawInteger("-123456789012345678901234567890");
  writer.RawInteger("0");
  writer.EndArray();
  EXPECT_EQ(writer.text(),
            "[-9223372036854775808, 18446744073709551615, -123456789012345678901234567890, 0]");

  for (const char* bad : {"", "-", "01", "-0x1", "1.0", "1e3", "+1", " 1"}) {
    SCOPED_TRACE(bad);
    JsonWriter refused;
    EXPECT_THROW(refused.RawInteger(bad), InvalidInput);
  }
}

TEST(JsonWriterTest, RefusesInvalidUtf8AtItsPosition) {
  struct Case {
    std::string input;
    std::size_t position;
  };
  const Case cases[] = {
      {"\xff", 0},
      {"ab\x80", 2},                     // a lone continuation byte
      {"a\xc3", 1},                      // cut short
      {"a\xc3(", 1},                     // bad continuation
      {"\xc0\xaf", 0},                   // overlong '/'
      {"\xe0\x80\xaf", 0},               // overlong three-byte form
      {"xy\xed\xa0\x80", 2},             // an encoded surrogate
      {"\xf4\x90\x80\x80", 0},           // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0},       // five-byte form
      {"ok \xf0\x9f\x98", 3},            // four-byte form cut short
      {"12345678\xe2\x82\xac\xff", 11},  // after the ASCII fast path and a valid sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(FindInvalidUtf8(c.input), c.position);
    try {
      WriteString(c.input);
      FAIL() << "accepted invalid UTF-8";
    } catch (const InvalidUtf8& e) {
      EXPECT_EQ(e.position(), c.position);
    }
    JsonWriter key_writer;
    key_writer.BeginObject();
    EXPECT_THROW(key_writer.Key(c.input), InvalidUtf8);
  }
  // Surrogates pass only where generalized UTF-8 is asked for.
  EXPECT_EQ(FindInvalidUtf8("\xed\xa0\x80", /*allow_surrogates=*/true), kValidUtf8);
}

TEST(JsonWriterTest, SeparatesMembersAndElementsWithABlank) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("b");
  writer.Int(1);
  writer.Key("a");
  writer.BeginArray();
  writer.Int(1);
  writer.Int(2);
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.EndArray();
  writer.Key("c");
  writer.Null();
  writer.Key("d");
  writer.Bool(false);
  writer.EndObject();
  EXPECT_TRUE(writer.complete());
  EXPECT_EQ(writer.Release(), R"({"b": 1, "a": [1, 2, {}, []], "c": null, "d": false})");
  EXPECT_FALSE(writer.complete());
}

TEST(JsonWriterTest, RefusesCallsOutOfOrder) {
  const std::vector<void (*)(JsonWriter&)> misuses = {
      [](JsonWriter& w) { w.Key("k"); },
      [](JsonWriter& w) { w.EndArray(); },
      [](JsonWriter& w) {
        w.BeginObject();
        w.Int(1);
      },
      [](JsonWriter& w) {
        w.BeginObject();
        w.Key("k");
        w.EndObject();
      },
      [](JsonWriter& w) {
        w.BeginArray();
        w.EndObject();
      },
      [](JsonWriter& w) {
        w.Int(1);
        w.Int(2);
      },
  };
  for (std::size_t i = 0; i < misuses.size(); ++i) {
    SCOPED_TRACE(i);
    JsonWriter writer;
    EXPECT_THROW(misuses[i](writer), std::logic_error);
  }
}

TEST(JsonWriterTest, GuardsNestingDepth) {
  JsonWriter writer;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) writer.BeginArray();
  EXPECT_THROW(writer.BeginObject(), InvalidInput);
  EXPECT_THROW(writer.BeginArray(), InvalidInput);
}

// ---- WriteJson ----

TEST(WriteJsonTest, KeepsInsertionOrderAndWritesEveryType) {
  Json value = Json::object();
  value["zeta"] = "caf\xc3\xa9";
  value["alpha"] = Json::array({1, -2, 2.5, true, nullptr, Json::object()});
  value["unsigned"] = std::numeric_limits<std::uint64_t>::max();
  value["pem"] = "-----BEGIN-----\nAB\n";
  value["raw"] = Json::binary({'h', 'i'});
  EXPECT_EQ(WriteJson(value),
            R"({"zeta": "caf\u00e9", "alpha": [1, -2, 2.5, true, null, {}], )"
            R"("unsigned": 18446744073709551615, "pem": "-----BEGIN-----\nAB\n", "raw": "hi"})");
  EXPECT_EQ(WriteJson(Json(1e16)), "1e+16");
  EXPECT_EQ(WriteJson(Json("x")), R"("x")");
}

TEST(WriteJsonTest, RefusesInvalidUtf8AndDepthBeyondTheLimit) {
  EXPECT_THROW(WriteJson(Json::array({"ok", "\xff"})), InvalidUtf8);
  EXPECT_THROW(WriteJson(Json::object({{"\xc3", 1}})), InvalidUtf8);
  EXPECT_THROW(WriteJson(Json::binary({0xff})), InvalidUtf8);

  Json deep = Json::array();
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(WriteJson(deep).size(), 2 * kMaxJsonDepth);
  deep = Json::array({std::move(deep)});
  EXPECT_THROW(WriteJson(deep), InvalidInput);
}

// ---- ReadJson ----

TEST(ReadJsonTest, ReadsValuesAndKeepsMemberOrder) {
  const Json value = ReadJson(
      " {\"b\": 1, \"a\": [-1, 0, 18446744073709551615, -9223372036854775808, 2.5, 1e2, "
      "-0.0, true, false, null, \"\\u00e9\\ud83d\\ude00\\/\\n\"], \"\": {}}\r\n");
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", ""}));
  const Json& a = value["a"];
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), -1);
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 100.0);
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_EQ(a[10], "\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(value[""], Json::object());
}

TEST(ReadJsonTest, RepeatedNameKeepsFirstPositionAndLastValue) {
  // Both sides of the size at which objects start to keep an index.
  for (int members : {3, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int i = 0; i < members; ++i)
      text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k1\": \"last\", \"k1\": {\"deep\": [1]}, \"end\": true}";
    const Json value = ReadJson(text);
    ASSERT_EQ(value.size(), static_cast<std::size_t>(members) + 1);
    auto it = value.begin();
    ++it;
    EXPECT_EQ(it.key(), "k1");
    EXPECT_EQ(*it, Json::parse(R"({"deep": [1]})"));
    EXPECT_EQ((--value.end()).key(), "end");
  }
}

TEST(ReadJsonTest, ReportsSyntaxErrorsWithTheHostsReasonsAndPositions) {
  struct Case {
    std::string text;
    const char* reason;
    std::size_t position;
  };
  const Case cases[] = {
      {"", "Expecting value", 0},
      {"  ", "Expecting value", 2},
      {"[1,]", "Expecting value", 3},
      {"[1 2]", "Expecting ',' delimiter", 3},
      {"{", "Expecting property name enclosed in double quotes", 1},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes", 7},
      {"{\"a\" 1}", "Expecting ':' delimiter", 5},
      {"{\"a\":1", "Expecting ',' delimiter", 6},
      {"1 2", "Extra data", 2},
      {"01", "Extra data", 1},
      {"1.", "Extra data", 1},
      {"[1.5e]", "Expecting ',' delimiter", 4},
      {"-", "Expecting value", 0},
      {"nul", "Expecting value", 0},
      {"NaN", "Expecting value", 0},
      {"[-Infinity]", "Expecting value", 1},
      {"\"abc", "Unterminated string starting at", 0},
      {"[\"a\\", "Unterminated string starting at", 1},
      {"\"a\x01\"", "Invalid control character at", 2},
      {"\"a\\x\"", "Invalid \\escape", 2},
      {"\"\\u12\"", "Invalid \\uXXXX escape", 2},
      {"\"\\u1234", "Invalid \\uXXXX escape", 2},
      {"\"\\ud800\\u12zz\"", "Invalid \\uXXXX escape", 8},
      {"\"\\ud800\"", "Lone surrogate in \\uXXXX escape", 2},
      {"\"\\udc00\\ud800\"", "Lone surrogate in \\uXXXX escape", 2},
      {"[\xc3\xa9]", "Expecting value", 1},
      {"\x0c"
       "1",
       "Expecting value", 0},
      {"123456789012345678901234567890", "Number out of range", 0},
      {"[-9223372036854775809]", "Number out of range", 1},
      {"[1e400]", "Number out of range", 1},
      {"-1.5e99999999999999999999", "Number out of range", 0},
      {"\xef\xbb\xbf[1,]", "Expecting value", 6},  // positions count the mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ReadJson(c.text);
      FAIL() << "accepted";
    } catch (const JsonSyntaxError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.position(), c.position);
      EXPECT_EQ(std::string(e.what()),
                std::string(c.reason) + " at byte " + std::to_string(c.position));
    }
  }
}

TEST(ReadJsonTest, TellsInvalidUtf8ApartFromSyntaxErrors) {
  // Checked over the whole input first, as the host decodes before it parses.
  struct Case {
    std::string text;
    std::size_t position;
  };
  const Case cases[] = {
      {"\"\xff\"", 1},
      {"[1,] \xc3", 5},
      {"{\"k\": \"\xed\xa0\x80\"}", 7},
      {"\xef\xbb\xbf\"\x80\"", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    try {
      ReadJson(c.text);
      FAIL() << "accepted";
    } catch (const JsonSyntaxError&) {
      FAIL() << "reported as a syntax error";
    } catch (const InvalidUtf8& e) {
      EXPECT_EQ(e.position(), c.position);
    }
  }
}

TEST(ReadJsonTest, AcceptsByteOrderMarkAndTinyAndHugeFloats) {
  EXPECT_EQ(ReadJson("\xef\xbb\xbf{\"a\": 1}"), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(ReadJson("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(ReadJson("-1e-400").get<double>()));
  EXPECT_EQ(ReadJson("4.9406564584124654e-324").get<double>(),
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(ReadJson("1.7976931348623157e308").get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(ReadJson("0.000001e-99999999999999").get<double>(), 0.0);
}

TEST(ReadJsonTest, GuardsNestingDepthWithoutRecursion) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(WriteJson(ReadJson(nested(kMaxJsonDepth))), nested(kMaxJsonDepth));
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(depth);
    try {
      ReadJson(nested(depth));
      FAIL() << "accepted";
    } catch (const JsonTooDeep& e) {
      EXPECT_EQ(e.reason(), kJsonTooDeepMessage);
      EXPECT_EQ(e.position(), kMaxJsonDepth);
    }
  }
  // Objects count the same way.
  std::string objects;
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"k\": ";
  EXPECT_THROW(ReadJson(objects), JsonTooDeep);
}

TEST(ReadJsonTest, RoundTripsThroughTheWriter) {
  const std::string text =
      R"({"userId": "5f0c", "derivationKeys": {"0": {"active": true, "index": 0, )"
      R"("isPublic": false, "key": "-----BEGIN PRIVATE KEY-----\nMIG2\n"}}, )"
      R"("list": [1.5, -3, 1e+16, 1e-05, "\u00e9\ud83d\ude00\u0000"], "n": null})";
  EXPECT_EQ(WriteJson(ReadJson(text)), text);
}

// ---- ParseJson options (the host bindings' reading) --------------------------------

class RecordingHandler : public JsonHandler {
 public:
  std::vector<std::string> events;
  void Null() override { events.push_back("null"); }
  void Bool(bool value) override { events.push_back(value ? "true" : "false"); }
  void Number(std::string_view text, bool is_integer, std::size_t position) override {
    events.push_back((is_integer ? "int " : "float ") + std::string(text) + " @" +
                     std::to_string(position));
  }
  void NonFinite(double value) override {
    events.push_back(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
  }
  void String(std::string_view text, bool surrogates) override {
    events.push_back("str " + std::string(text) + (surrogates ? " (s)" : ""));
  }
  void Key(std::string_view text, bool surrogates) override {
    events.push_back("key " + std::string(text) + (surrogates ? " (s)" : ""));
  }
  void BeginObject() override { events.push_back("{"); }
  void EndObject() override { events.push_back("}"); }
  void BeginArray() override { events.push_back("["); }
  void EndArray() override { events.push_back("]"); }
};

TEST(ParseJsonTest, HostOptionsReadNonFiniteLiteralsAndLoneSurrogates) {
  JsonParseOptions host;
  host.allow_nonfinite_literals = true;
  host.allow_lone_surrogates = true;
  RecordingHandler handler;
  ParseJson(
      R"({"\ud800": [NaN, Infinity, -Infinity, 12345678901234567890123, 1.0e-2, "\ud83d\ude00", "a\udc00\ud800\u0041"]})",
      handler, host);
  const std::vector<std::string> expected = {"{",
                                             "key \xed\xa0\x80 (s)",
                                             "[",
                                             "nan",
                                             "inf",
                                             "-inf",
                                             "int 12345678901234567890123 @38",
                                             "float 1.0e-2 @63",
                                             "str \xf0\x9f\x98\x80",
                                             "str a\xed\xb0\x80\xed\xa0\x80"
                                             "A (s)",
                                             "]",
                                             "}"};
  EXPECT_EQ(handler.events, expected);

  // Generalized UTF-8 input: only when the caller says it may come.
  EXPECT_THROW(ParseJson("\"\xed\xa0\x80\"", handler, host), InvalidUtf8);
  JsonParseOptions lenient = host;
  lenient.input_may_hold_surrogates = true;
  RecordingHandler raw;
  ParseJson("\"\xed\xa0\x80\"", raw, lenient);
  EXPECT_EQ(raw.events, std::vector<std::string>{"str \xed\xa0\x80 (s)"});
}

TEST(ParseJsonTest, HandlerExceptionsPassThrough) {
  class Refusing : public RecordingHandler {
    void Bool(bool) override { throw std::runtime_error("handler says no"); }
  } handler;
  EXPECT_THROW(ParseJson("[1, true]", handler), std::runtime_error);
}

}  // namespace
}  // namespace vimzo::codec
