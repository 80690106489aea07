/*
 * Checks the byte layouts of the container, container-key and LB formats by building records with
 * record::Build and reading them back with record::Parse. Each layout is a run of little-endian
 * 64-bit integers and byte fields, each byte field led by its length. The tests work out sizes and
 * offsets by hand and compare slices of the built bytes, using the small helpers here to fill,
 * slice and patch buffers. Parsing tests show which stored fields the reader ignores and that each
 * section ends where its own length fields say, leaving trailing bytes unconsumed. Building tests
 * show that outer lengths are filled in when absent and refused when they disagree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/error.h"
#include "lib/formats/container_formats.h"
#include "lib/formats/key_file_formats.h"
#include "lib/record/record.h"
#include "tests/lib/formats/layout_testing.h"

namespace vimzo::formats {
namespace {

using record::Build;
using record::Parse;
using record::Record;

// Copies size bytes starting at offset; every call here stays inside a buffer whose total size the
// test has already asserted.
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t size) {
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

// Counts up from first and wraps modulo 256 through the uint8_t cast, so neighbouring fields get
// contents that can be told apart; Filled(3, 0xfe) is fe ff 00.
Bytes Filled(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Overwrites eight bytes with value in little-endian order, the encoding the parser reads back;
// at() throws std::out_of_range rather than writing past the end.
void PutUint64At(Bytes& bytes, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// A section as it is written for n plaintext bytes: every length given.
struct Section {
  Bytes iv = Filled(16, 0x10);
  Bytes encrypted;
  Bytes digest = Filled(48, 0x80);

  // encrypted gets n bytes counting from first, while iv and digest keep 16 and 48 bytes unless a
  // test replaces them.
  explicit Section(std::size_t n, std::uint8_t first = 0x40) : encrypted(Filled(n, first)) {}

  // Each length field is set from the size of the field after it, so the built bytes always carry
  // lengths that agree with their contents.
  Record ToRecord() const {
    Record r(kContainerSectionStruct);
    r.SetUint64("iv_length", iv.size()).SetBytes("iv", iv);
    r.SetUint64("encrypted_length", encrypted.size()).SetBytes("encrypted", encrypted);
    r.SetUint64("digest_length", digest.size()).SetBytes("digest", digest);
    return r;
  }
};

class ContainerSectionTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ContainerSectionTest, IsEightyEightBytesPlusThePlaintext) {
  const std::size_t n = GetParam();
  Section section(n);
  Bytes bytes = Build(section.ToRecord());

  // Traced layout: iv_length at 0, iv at 8, encrypted_length at 24, ciphertext at 32,
  // digest_length at 32+n, digest at 40+n; the fixed part is 8+16+8+8+8+48 = 88 bytes.
  ASSERT_EQ(bytes.size(), 88 + n);
  EXPECT_EQ(Uint64At(bytes, 0), 16u);
  EXPECT_EQ(Slice(bytes, 8, 16), section.iv);
  EXPECT_EQ(Uint64At(bytes, 24), n);
  EXPECT_EQ(Slice(bytes, 32, n), section.encrypted);
  EXPECT_EQ(Uint64At(bytes, 32 + n), 48u);
  EXPECT_EQ(Slice(bytes, 40 + n, 48), section.digest);

  // Rebuilding the parsed record must reproduce the input byte for byte.
  Record parsed = Parse(kContainerSectionStruct, bytes).record;
  EXPECT_EQ(Build(parsed), bytes);
  EXPECT_EQ(Slice(bytes, 32, n),
            Bytes(parsed.GetBytes("encrypted").begin(), parsed.GetBytes("encrypted").end()));
}

// 0 covers an empty ciphertext; 1000 is a section longer than its fixed part.
INSTANTIATE_TEST_SUITE_P(PlaintextSizes, ContainerSectionTest, testing::Values(0, 3, 1000));

TEST(ContainerSectionTest, LengthsAreTakenAsFound) {
  // A 5-byte IV and a 2-byte tag read like any other lengths.
  Section section(3);
  section.iv = Filled(5, 1);
  section.digest = Filled(2, 2);
  Bytes bytes = Build(section.ToRecord());
  Record parsed = Parse(kContainerSectionStruct, bytes).record;
  EXPECT_EQ(parsed.GetUint64("iv_length"), 5u);
  EXPECT_EQ(parsed.GetBytes("digest").size(), 2u);
}

TEST(ContainerSectionTest, ParseErrorNamesTheFieldAndTheShortfall) {
  Bytes bytes = Build(Section(100).ToRecord());
  // Keeps the 32 bytes before the ciphertext plus 20 of its 100 bytes, so parsing fails inside
  // encrypted with exactly that shortfall.
  bytes.resize(32 + 20);
  try {
    Parse(kContainerSectionStruct, bytes);
    FAIL() << "parsed a cut section";
  } catch (const ParseError& error) {
    EXPECT_STREQ(error.what(), "ContainerSectionStruct.encrypted: needs 100 bytes, 20 remain");
  }
}

// oid is static, so every preamble carries the same 16 bytes. header_length and content_length
// stay unset here, which lets Build compute them.
Record Preamble(std::uint64_t version = 1, std::uint64_t cipher_index = 0) {
  static const Bytes oid = Filled(16, 0xa0);
  Record preamble(kContainerPreamble);
  preamble.SetUint64("version", version)
      .SetBytes("oid", oid)
      .SetUint64("cipher_index", cipher_index)
      .SetUint64("mac_index", 0);
  return preamble;
}

// The preamble is 56 bytes (version, 16-byte oid, cipher_index, mac_index, header_length,
// content_length), and each section is 88 bytes plus its plaintext: 56 + 2×88 = 232. For example,
// h=40 and g=300 give 572 bytes.
TEST(ContainerTest, IsTwoHundredThirtyTwoBytesPlusHeaderAndContent) {
  for (auto [h, g] : {std::pair<std::size_t, std::size_t>{0, 0}, {17, 0}, {40, 300}}) {
    SCOPED_TRACE(std::to_string(h) + "+" + std::to_string(g));
    Section header(h, 0x20), content(g, 0x60);
    Record container(kContainerStruct);
    container.SetRecord("preamble", Preamble())
        .SetRecord("header", header.ToRecord())
        .SetRecord("content", content.ToRecord());
    Bytes bytes = Build(container);

    ASSERT_EQ(bytes.size(), 232 + h + g);
    EXPECT_EQ(Uint64At(bytes, 0), 1u);
    EXPECT_EQ(Slice(bytes, 8, 16), Filled(16, 0xa0));
    EXPECT_EQ(Uint64At(bytes, 24), 0u);
    EXPECT_EQ(Uint64At(bytes, 32), 0u);
    // These two lengths were never set on the record; Build wrote the sizes of the built sections.
    EXPECT_EQ(Uint64At(bytes, 40), 88 + h);
    EXPECT_EQ(Uint64At(bytes, 48), 88 + g);
    EXPECT_EQ(Slice(bytes, 56, 88 + h), Build(header.ToRecord()));
    EXPECT_EQ(Slice(bytes, 56 + 88 + h, 88 + g), Build(content.ToRecord()));

    // Given section lengths that match write the same bytes.
    Record given = container;
    given.SetRecord(
        "preamble",
        Preamble().SetUint64("header_length", 88 + h).SetUint64("content_length", 88 + g));
    EXPECT_EQ(Build(given), bytes);
  }
}

TEST(ContainerTest, ReadingUsesNeitherVersionIndexesNorSectionLengths) {
  Section header(10, 0x20), content(7, 0x60);
  Record container(kContainerStruct);
  container.SetRecord("preamble", Preamble())
      .SetRecord("header", header.ToRecord())
      .SetRecord("content", content.ToRecord());
  const Bytes bytes = Build(container);

  Bytes odd = bytes;
  PutUint64At(odd, 0, 2);                   // version
  PutUint64At(odd, 24, 5);                  // cipher_index
  PutUint64At(odd, 40, 3);                  // header_length
  // The largest uint64 as content_length would run far past the buffer if the reader relied on it.
  PutUint64At(odd, 48, ~std::uint64_t{0});  // content_length
  // A trailing byte that parsing must leave unconsumed.
  odd.push_back(0xff);
  record::Parsed parsed = Parse(kContainerStruct, odd);

  EXPECT_EQ(parsed.consumed, bytes.size());
  EXPECT_EQ(parsed.record.GetRecord("preamble").GetUint64("version"), 2u);
  EXPECT_EQ(parsed.record.GetRecord("preamble").GetUint64("header_length"), 3u);
  // The content starts where the header's own length fields end it.
  const Record& header_read = parsed.record.GetRecord("header");
  const Record& content_read = parsed.record.GetRecord("content");
  EXPECT_EQ(header_read.parsed_bytes().data(), odd.data() + 56);
  // The 56 preamble bytes plus the header's 88 + 10 = 98 bytes.
  EXPECT_EQ(content_read.parsed_bytes().data(), odd.data() + 56 + 98);
  EXPECT_EQ(Build(header_read), Build(header.ToRecord()));
  EXPECT_EQ(Build(content_read), Build(content.ToRecord()));
}

TEST(ContainerTest, RewritingAParsedSectionGivesBackTheBytesItOccupied) {
  const Section header(12), content(30);  // the record views their bytes
  Record container(kContainerStruct);
  container.SetRecord("preamble", Preamble())
      .SetRecord("header", header.ToRecord())
      .SetRecord("content", content.ToRecord());
  const Bytes bytes = Build(container);
  Record parsed = Parse(kContainerStruct, bytes).record;
  // The header builds to 88 + 12 = 100 bytes at offset 56, and the content to 88 + 30 = 118 bytes
  // at 156.
  EXPECT_EQ(Build(parsed.GetRecord("header")), Slice(bytes, 56, 100));
  EXPECT_EQ(Build(parsed.GetRecord("content")), Slice(bytes, 156, 118));
  EXPECT_EQ(Build(parsed), bytes);
}

TEST(ContainerTest, WrongSectionLengthOrOidWidthIsRefusedOnBuild) {
  const Section empty(0);
  Record container(kContainerStruct);
  // 89 disagrees with the 88 bytes that an empty header builds to.
  container.SetRecord("preamble", Preamble().SetUint64("header_length", 89))
      .SetRecord("header", empty.ToRecord())
      .SetRecord("content", empty.ToRecord());
  EXPECT_THROW(Build(container), InvalidInput);

  Bytes short_oid(15);
  // The oid field is 16 bytes wide, so 15 is refused; this preamble no longer sets header_length,
  // so only the oid can fail.
  container.SetRecord("preamble", Preamble().SetBytes("oid", short_oid));
  EXPECT_THROW(Build(container), InvalidInput);
}

TEST(ContainerKeysTest, FreshKeysMakeATwoHundredByteBlob) {
  const Bytes cipher_key = Filled(32, 0x01), mac_key = Filled(128, 0x81);
  Record keys(kContainerKeysStruct);
  keys.SetUint64("version", 1)
      .SetUint64("cipher_index", 0)
      .SetUint64("cipher_key_length", 32)
      .SetBytes("cipher_key", cipher_key)
      .SetUint64("mac_index", 0)
      .SetUint64("mac_key_length", 128)
      .SetBytes("mac_key", mac_key);
  Bytes bytes = Build(keys);

  // Five 8-byte integers plus 32 + 128 key bytes make 200; the MAC fields start at 56, right after
  // the cipher key's 24..56.
  ASSERT_EQ(bytes.size(), 200u);
  EXPECT_EQ(Uint64At(bytes, 0), 1u);
  EXPECT_EQ(Uint64At(bytes, 8), 0u);
  EXPECT_EQ(Uint64At(bytes, 16), 32u);
  EXPECT_EQ(Slice(bytes, 24, 32), cipher_key);
  EXPECT_EQ(Uint64At(bytes, 56), 0u);
  EXPECT_EQ(Uint64At(bytes, 64), 128u);
  EXPECT_EQ(Slice(bytes, 72, 128), mac_key);
  EXPECT_EQ(Build(Parse(kContainerKeysStruct, bytes).record), bytes);
}

TEST(ContainerKeysTest, KeysOfAnyLengthAndIndexesReadAsFound) {
  const Bytes cipher_key = Filled(5, 1);
  Record keys(kContainerKeysStruct);
  // No key length fields are set, so Build derives 5 and 0 from the key sizes, giving 40 fixed
  // bytes plus 5.
  keys.SetUint64("version", 9)
      .SetUint64("cipher_index", 3)
      .SetBytes("cipher_key", cipher_key)
      .SetUint64("mac_index", 4)
      .SetBytes("mac_key", ByteView());
  Bytes bytes = Build(keys);
  ASSERT_EQ(bytes.size(), 40u + 5);
  Record parsed = Parse(kContainerKeysStruct, bytes).record;
  EXPECT_EQ(parsed.GetUint64("version"), 9u);
  EXPECT_EQ(parsed.GetUint64("cipher_index"), 3u);
  EXPECT_EQ(parsed.GetUint64("cipher_key_length"), 5u);
  EXPECT_EQ(parsed.GetUint64("mac_index"), 4u);
  EXPECT_TRUE(parsed.GetBytes("mac_key").empty());
}

// Like Section::ToRecord, each length is taken from the field it precedes.
Record LbSection(const Bytes& salt, const Bytes& iv, const Bytes& encrypted) {
  Record r(kLBSection);
  r.SetUint64("salt_length", salt.size()).SetBytes("salt", salt);
  r.SetUint64("iv_length", iv.size()).SetBytes("iv", iv);
  r.SetUint64("encrypted_length", encrypted.size()).SetBytes("encrypted", encrypted);
  return r;
}

TEST(LBSectionTest, IsFortyEightBytesPlusTheCiphertext) {
  for (std::size_t n : {0, 112, 500}) {
    const Bytes salt = Filled(8, 0x01), iv = Filled(16, 0x11), encrypted = Filled(n, 0x30);
    Bytes bytes = Build(LbSection(salt, iv, encrypted));
    // Fixed part: salt_length, the 8-byte salt, iv_length, the 16-byte iv and encrypted_length,
    // which add up to 48.
    ASSERT_EQ(bytes.size(), 48 + n);
    EXPECT_EQ(Uint64At(bytes, 0), 8u);
    EXPECT_EQ(Slice(bytes, 8, 8), salt);
    EXPECT_EQ(Uint64At(bytes, 16), 16u);
    EXPECT_EQ(Slice(bytes, 24, 16), iv);
    EXPECT_EQ(Uint64At(bytes, 40), n);
    EXPECT_EQ(Slice(bytes, 48, n), encrypted);
  }
}

TEST(LBSectionTest, AnySaltLengthReadsAsFound) {
  Bytes bytes = Build(LbSection(Filled(3, 1), Filled(16, 2), Filled(4, 3)));
  Record parsed = Parse(kLBSection, bytes).record;
  EXPECT_EQ(parsed.GetBytes("salt").size(), 3u);
  EXPECT_EQ(Build(parsed), bytes);
}

class LBTest : public testing::Test {
 protected:
  const Bytes salt_ = Filled(8, 1), iv_ = Filled(16, 2);
  // The key ring section builds to 48 + 200 = 248 bytes and the rescue section to 48 + 112 = 160.
  const Bytes ring_text_ = Filled(200, 0x20), rescue_text_ = Filled(112, 0x70);
  Record key_ring_ = LbSection(salt_, iv_, ring_text_);
  Record rescue_ = LbSection(salt_, iv_, rescue_text_);

  Bytes File() const {
    Record file(kLB);
    file.SetUint64("version", 1).SetRecord("key_ring", key_ring_).SetRecord("rescue", rescue_);
    return Build(file);
  }
};

TEST_F(LBTest, HasATwentyFourByteHeadThenTheTwoSections) {
  Bytes bytes = File();
  // A head of version plus the two section lengths (24 bytes) comes before the sections, in that
  // order.
  ASSERT_EQ(bytes.size(), 24u + 248 + 160);
  EXPECT_EQ(Uint64At(bytes, 0), 1u);
  EXPECT_EQ(Uint64At(bytes, 8), 248u);
  EXPECT_EQ(Uint64At(bytes, 16), 160u);
  EXPECT_EQ(Slice(bytes, 24, 248), Build(key_ring_));
  EXPECT_EQ(Slice(bytes, 24 + 248, 160), Build(rescue_));
}

TEST_F(LBTest, SectionsDelimitThemselvesAndTrailingBytesAreIgnored) {
  Bytes bytes = File();
  // The stored section lengths are replaced by wrong values; the parse must still find both
  // sections from their own length fields.
  PutUint64At(bytes, 8, 7);
  PutUint64At(bytes, 16, 1u << 30);
  bytes.insert(bytes.end(), {1, 2, 3});
  record::Parsed parsed = Parse(kLB, bytes);
  // The three appended bytes are not consumed.
  EXPECT_EQ(parsed.consumed, bytes.size() - 3);
  EXPECT_EQ(Build(parsed.record.GetRecord("rescue")), Build(rescue_));
  EXPECT_EQ(parsed.record.GetRecord("key_ring").GetBytes("encrypted").size(), 200u);
}

TEST_F(LBTest, AFileShortOfItsLastByteFailsAlthoughTheKeyRingIsComplete) {
  Bytes bytes = File();
  // Dropping the last byte cuts into the rescue ciphertext, after a complete key ring, and the
  // whole parse still fails.
  bytes.pop_back();
  EXPECT_THROW(Parse(kLB, bytes), ParseError);
  // An empty input is refused too.
  EXPECT_THROW(Parse(kLB, Bytes()), ParseError);
}

}  // namespace
}  // namespace vimzo::formats
