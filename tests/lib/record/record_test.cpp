#include "lib/record/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/error.h"

namespace vimzo::record {
namespace {

// A layout with every kind of field: a nested head whose integer announces a
// later nested record, a length-prefixed byte field, a fixed-width field, and
// a nested record announced by an integer of the record itself.
constexpr Field kHeadFields[] = {Uint64Field("version"), Uint64Field("inner_size")};
constexpr Layout kHead{"Head", kHeadFields};
constexpr Field kInnerFields[] = {Uint64Field("data_length"), BytesField("data", "data_length")};
constexpr Layout kInner{"Inner", kInnerFields};
constexpr Field kOuterFields[] = {
    RecordField("head", kHead),
    Uint64Field("blob_length"),
    BytesField("blob", "blob_length"),
    FixedField("oid", 4),
    RecordField("inner", kInner, "head.inner_size"),
    Uint64Field("last_size"),
    RecordField("last", kInner, "last_size"),
};
constexpr Layout kOuter{"Outer", kOuterFields};
static_assert(IsWellFormed(kOuter));

// Declaration mistakes the compile-time check catches.
constexpr Field kLengthAfter[] = {BytesField("data", "data_length"), Uint64Field("data_length")};
constexpr Field kLengthMissing[] = {BytesField("data", "size")};
constexpr Field kLengthNotInteger[] = {FixedField("size", 8), BytesField("data", "size")};
constexpr Field kLengthShared[] = {Uint64Field("n"), BytesField("a", "n"), BytesField("b", "n")};
constexpr Field kDuplicateName[] = {Uint64Field("n"), Uint64Field("n")};
constexpr Field kSizeAfterRecord[] = {RecordField("inner", kInner, "size"), Uint64Field("size")};
constexpr Field kSizePathNotInteger[] = {RecordField("inner", kInner, "inner.data")};
static_assert(!IsWellFormed(Layout{"L", kLengthAfter}));
static_assert(!IsWellFormed(Layout{"L", kLengthMissing}));
static_assert(!IsWellFormed(Layout{"L", kLengthNotInteger}));
static_assert(!IsWellFormed(Layout{"L", kLengthShared}));
static_assert(!IsWellFormed(Layout{"L", kDuplicateName}));
static_assert(!IsWellFormed(Layout{"L", kSizeAfterRecord}));
static_assert(!IsWellFormed(Layout{"L", kSizePathNotInteger}));
static_assert(!IsWellFormed(Layout{"", kHeadFields}));

void PutUint64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutBytes(Bytes& out, std::string_view text) {
  ByteView view = AsBytes(text);
  out.insert(out.end(), view.begin(), view.end());
}

// Offsets of the sample below: head 0..16, blob_length 16, blob 24..27, oid
// 27..31, inner 31..44 (data 39..44), last_size 44, last 52..62 (data 60).
Bytes SampleBytes(std::uint64_t inner_size = 13) {
  Bytes out;
  PutUint64(out, 7);  // head.version
  PutUint64(out, inner_size);
  PutUint64(out, 3);
  PutBytes(out, "abc");
  PutBytes(out, "OID!");
  PutUint64(out, 5);
  PutBytes(out, "hello");
  PutUint64(out, 10);
  PutUint64(out, 2);
  PutBytes(out, "xy");
  return out;
}
constexpr std::size_t kSampleSize = 62;

Record Inner(std::string_view data) {
  Record inner(kInner);
  inner.SetBytes("data", AsBytes(data));
  return inner;
}

// The sample with every length field omitted.
Record SampleRecord() {
  Record head(kHead);
  head.SetUint64("version", 7);
  Record outer(kOuter);
  outer.SetRecord("head", head)
      .SetBytes("blob", AsBytes("abc"))
      .SetBytes("oid", AsBytes("OID!"))
      .SetRecord("inner", Inner("hello"))
      .SetRecord("last", Inner("xy"));
  return outer;
}

std::string Text(ByteView view) { return std::string(AsChars(view)); }

template <typename Error, typename Call>
std::string MessageOf(Call call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(RecordParseTest, ReadsEveryFieldAsViewsIntoTheInput) {
  Bytes input = SampleBytes();
  ASSERT_EQ(input.size(), kSampleSize);
  Parsed parsed = Parse(kOuter, input);

  EXPECT_EQ(parsed.consumed, kSampleSize);
  const Record& r = parsed.record;
  EXPECT_EQ(r.GetRecord("head").GetUint64("version"), 7u);
  EXPECT_EQ(r.GetRecord("head").GetUint64("inner_size"), 13u);
  EXPECT_EQ(r.GetUint64("blob_length"), 3u);
  EXPECT_EQ(Text(r.GetBytes("blob")), "abc");
  EXPECT_EQ(Text(r.GetBytes("oid")), "OID!");
  EXPECT_EQ(Text(r.GetRecord("inner").GetBytes("data")), "hello");
  EXPECT_EQ(r.GetUint64("last_size"), 10u);
  EXPECT_EQ(Text(r.GetRecord("last").GetBytes("data")), "xy");

  // Zero copy: the values are the input's own bytes.
  EXPECT_EQ(r.GetBytes("blob").data(), input.data() + 24);
  EXPECT_EQ(r.GetRecord("inner").GetBytes("data").data(), input.data() + 39);
  EXPECT_EQ(r.parsed_bytes().data(), input.data());
  EXPECT_EQ(r.parsed_bytes().size(), kSampleSize);
  EXPECT_EQ(r.GetRecord("inner").parsed_bytes().data(), input.data() + 31);
  EXPECT_EQ(r.GetRecord("inner").parsed_bytes().size(), 13u);
}

TEST(RecordParseTest, EveryTruncationIsAParseError) {
  Bytes input = SampleBytes();
  for (std::size_t size = 0; size < input.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_THROW(Parse(kOuter, ByteView(input).first(size)), ParseError);
  }
}

TEST(RecordParseTest, ParseErrorNamesTheFieldPathAndTheShortfall) {
  struct Case {
    std::size_t size;
    const char* message;
  } cases[] = {
      {0, "Outer.head.version: needs 8 bytes, 0 remain"},
      {12, "Outer.head.inner_size: needs 8 bytes, 4 remain"},
      {25, "Outer.blob: needs 3 bytes, 1 remain"},
      {29, "Outer.oid: needs 4 bytes, 2 remain"},
      {40, "Outer.inner.data: needs 5 bytes, 1 remain"},
      {61, "Outer.last.data: needs 2 bytes, 1 remain"},
  };
  Bytes input = SampleBytes();
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf<ParseError>([&] { Parse(kOuter, ByteView(input).first(c.size)); }),
              c.message);
  }
}

TEST(RecordParseTest, HugeLengthFieldsNeverReachPastTheInput) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t length :
       {std::uint64_t{39}, std::uint64_t{1} << 32, std::uint64_t{1} << 63, kMax - 7, kMax}) {
    SCOPED_TRACE(length);
    Bytes input = SampleBytes();
    for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    EXPECT_EQ(MessageOf<ParseError>([&] { Parse(kOuter, input); }),
              "Outer.blob: needs " + std::to_string(length) + " bytes, 38 remain");
  }
}

TEST(RecordParseTest, IgnoresTrailingBytesAndAnnouncedSizes) {
  // inner_size announces the inner record but is not used to find it.
  Bytes input = SampleBytes(/*inner_size=*/999);
  PutBytes(input, "trailing");
  Parsed parsed = Parse(kOuter, input);
  EXPECT_EQ(parsed.consumed, kSampleSize);
  EXPECT_EQ(parsed.record.GetRecord("head").GetUint64("inner_size"), 999u);
  EXPECT_EQ(Text(parsed.record.GetRecord("last").GetBytes("data")), "xy");
}

TEST(RecordBuildTest, RewritingAParsedRecordGivesBackItsBytes) {
  Bytes input = SampleBytes();
  PutBytes(input, "trailing");
  Parsed parsed = Parse(kOuter, input);
  EXPECT_EQ(Build(parsed.record), Bytes(input.begin(), input.begin() + kSampleSize));
  const Record& inner = parsed.record.GetRecord("inner");
  EXPECT_EQ(Build(inner), Bytes(inner.parsed_bytes().begin(), inner.parsed_bytes().end()));
}

TEST(RecordBuildTest, DerivesOmittedLengthFields) {
  EXPECT_EQ(Build(SampleRecord()), SampleBytes());
  EXPECT_EQ(BuildSize(SampleRecord()), kSampleSize);
}

TEST(RecordBuildTest, GivenLengthFieldsMustMatchTheData) {
  struct Case {
    const char* name;
    void (*spoil)(Record&);
    const char* message;
  } cases[] = {
      {"byte field", [](Record& r) { r.SetUint64("blob_length", 4); },
       "Outer.blob_length: is 4, but blob holds 3 bytes"},
      {"nested byte field",
       [](Record& r) { r.SetRecord("inner", Record(Inner("hello")).SetUint64("data_length", 0)); },
       "Outer.inner.data_length: is 0, but data holds 5 bytes"},
      {"record announced by its own record", [](Record& r) { r.SetUint64("last_size", 11); },
       "Outer.last_size: is 11, but last holds 10 bytes"},
      {"record announced by a nested record",
       [](Record& r) {
         Record head = r.GetRecord("head");
         r.SetRecord("head", head.SetUint64("inner_size", 12));
       },
       "Outer.head.inner_size: is 12, but inner holds 13 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = SampleRecord();
    c.spoil(record);
    EXPECT_EQ(MessageOf<InvalidInput>([&] { Build(record); }), c.message);
    EXPECT_THROW(BuildSize(record), InvalidInput);
  }
  // Given and right is the same as omitted.
  Record record = SampleRecord();
  record.SetUint64("blob_length", 3).SetUint64("last_size", 10);
  EXPECT_EQ(Build(record), SampleBytes());
}

TEST(RecordBuildTest, FixedWidthFieldsMustHaveTheirWidth) {
  for (std::string_view oid : {"", "OID", "OID!!", "OID!OID!"}) {
    Record record = SampleRecord();
    record.SetBytes("oid", AsBytes(oid));
    EXPECT_EQ(MessageOf<InvalidInput>([&] { Build(record); }),
              "Outer.oid: must be 4 bytes, got " + std::to_string(oid.size()));
  }
}

TEST(RecordBuildTest, MissingFieldsAreNamed) {
  struct Case {
    void (*spoil)(Record&);
    const char* message;
  } cases[] = {
      {[](Record& r) { r.Unset("blob"); }, "Outer.blob: missing"},
      {[](Record& r) { r.Unset("oid"); }, "Outer.oid: missing"},
      {[](Record& r) { r.Unset("inner"); }, "Outer.inner: missing"},
      {[](Record& r) { r.SetRecord("head", Record(kHead)); }, "Outer.head.version: missing"},
      {[](Record& r) { r.SetRecord("last", Record(kInner)); }, "Outer.last.data: missing"},
  };
  for (const Case& c : cases) {
    Record record = SampleRecord();
    c.spoil(record);
    EXPECT_EQ(MessageOf<InvalidInput>([&] { Build(record); }), c.message);
  }
}

TEST(RecordBuildTest, BuildsIntoACallersBuffer) {
  Bytes buffer(kSampleSize + 5, 0xee);
  EXPECT_EQ(BuildInto(SampleRecord(), buffer), kSampleSize);
  Bytes expected = SampleBytes();
  expected.insert(expected.end(), 5, 0xee);
  EXPECT_EQ(buffer, expected);

  Bytes small(kSampleSize - 1, 0xee);
  EXPECT_EQ(MessageOf<InvalidInput>([&] { BuildInto(SampleRecord(), small); }),
            "Outer: needs 62 bytes, the buffer holds 61");
  EXPECT_EQ(small, Bytes(kSampleSize - 1, 0xee));
}

TEST(RecordBuildTest, EmptyByteFieldsAndZeroLengths) {
  Record inner = Inner("");
  EXPECT_EQ(Build(inner), Bytes(8, 0));
  Parsed parsed = Parse(kInner, Bytes(8, 0));
  EXPECT_TRUE(parsed.record.GetBytes("data").empty());
  EXPECT_EQ(parsed.consumed, 8u);
}

TEST(RecordTest, AccessorsRefuseUnknownNamesOtherKindsAndOtherLayouts) {
  Record record(kOuter);
  EXPECT_EQ(MessageOf<InvalidInput>([&] { record.SetUint64("nope", 1); }),
            "Outer has no field 'nope'");
  EXPECT_EQ(MessageOf<InvalidInput>([&] { record.SetUint64("blob", 1); }),
            "Outer.blob is a byte field");
  EXPECT_EQ(MessageOf<InvalidInput>([&] { record.SetBytes("head", ByteView()); }),
            "Outer.head is a nested record");
  EXPECT_EQ(MessageOf<InvalidInput>([&] { record.SetRecord("head", Record(kInner)); }),
            "Outer.head must be a Head record, got Inner");
  EXPECT_EQ(MessageOf<InvalidInput>([&] { record.GetUint64("blob_length"); }),
            "Outer.blob_length has no value");
  EXPECT_FALSE(record.Has("blob"));
  record.SetBytes("oid", AsBytes("OID!"));
  EXPECT_TRUE(record.Has("oid"));
  EXPECT_EQ(Text(record.GetBytes("oid")), "OID!");
}

TEST(RecordTest, ChangingAParsedRecordForgetsItsParsedBytes) {
  Bytes input = SampleBytes();
  Record record = Parse(kOuter, input).record;
  record.SetBytes("blob", AsBytes("abcd"));
  EXPECT_TRUE(record.parsed_bytes().empty());
  EXPECT_THROW(Build(record), InvalidInput);  // blob_length still says 3
  record.Unset("blob_length");
  EXPECT_EQ(Build(record).size(), kSampleSize + 1);
}

}  // namespace
}  // namespace vimzo::record
