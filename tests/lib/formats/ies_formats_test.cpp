#include "lib/formats/ies_formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/error.h"
#include "lib/record/record.h"
#include "tests/lib/formats/layout_testing.h"

namespace vimzo::formats {
namespace {

using record::Build;
using record::Parse;
using record::Record;

Bytes Filled(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A message with the sizes a P-384 sealing gives a 200-byte key blob.
struct Message {
  Bytes oid = Filled(kIesOidSize, 0x01);
  Bytes ephemeral = Filled(120, 0x20);
  Bytes iv = Filled(16, 0x30);
  Bytes blob = Filled(200, 0x40);
  Bytes signature = Filled(103, 0x50);
  Bytes sender = Filled(120, 0x60);
  Bytes user_id = Filled(16, 0x70);

  // Length fields left out: the writer derives them.
  Record ToRecord() const {
    Record r(kIESStruct);
    r.SetUint64("version", 1).SetBytes("oid", oid);
    r.SetUint64("recipient_derivation_key_index", 7).SetUint64("sender_signing_key_index", 9);
    r.SetUint64("cipher_algorithm_index", 0).SetBytes("derivation_public_key", ephemeral);
    r.SetBytes("iv", iv).SetBytes("encrypted_key_blob", blob).SetBytes("signature", signature);
    r.SetBytes("sender_public_key", sender).SetBytes("sender_user_id", user_id);
    return r;
  }
};

TEST(IesStructTest, WritesTheFieldsInOrderWithTheirLengths) {
  Message message;
  const Bytes bytes = Build(message.ToRecord());
  ASSERT_EQ(bytes.size(), 128u + 120 + 200 + 103 + 120);
  EXPECT_EQ(Uint64At(bytes, 0), 1u);
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 24), message.oid);
  EXPECT_EQ(Uint64At(bytes, 24), 7u);
  EXPECT_EQ(Uint64At(bytes, 32), 9u);
  EXPECT_EQ(Uint64At(bytes, 40), 0u);
  EXPECT_EQ(Uint64At(bytes, 48), 120u);
  EXPECT_EQ(bytes.at(kIesHeadSize), 0x20);  // the ephemeral key starts right after the head
  // Each later byte field follows its length, in layout order.
  std::size_t at = kIesHeadSize + 120;
  for (const Bytes* field :
       {&message.iv, &message.blob, &message.signature, &message.sender, &message.user_id}) {
    ASSERT_EQ(Uint64At(bytes, at), field->size());
    EXPECT_EQ(Bytes(bytes.begin() + at + 8, bytes.begin() + at + 8 + field->size()), *field);
    at += 8 + field->size();
  }
  EXPECT_EQ(at, bytes.size());
}

TEST(IesStructTest, ReadsBackWhatItWroteAndIgnoresTrailingBytes) {
  Message message;
  Bytes bytes = Build(message.ToRecord());
  const std::size_t size = bytes.size();
  bytes.push_back(0xee);
  record::Parsed parsed = Parse(kIESStruct, bytes);
  EXPECT_EQ(parsed.consumed, size);
  const Record& r = parsed.record;
  EXPECT_EQ(r.GetUint64("sender_signing_key_index"), 9u);
  EXPECT_EQ(r.GetUint64("sender_user_id_length"), 16u);
  const ByteView blob = r.GetBytes("encrypted_key_blob");
  EXPECT_EQ(Bytes(blob.begin(), blob.end()), message.blob);
  EXPECT_EQ(Build(r), Bytes(bytes.begin(), bytes.begin() + size));
}

TEST(IesStructTest, EveryTruncationIsAParseError) {
  const Bytes bytes = Build(Message().ToRecord());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_THROW(Parse(kIESStruct, ByteView(bytes.data(), size)), ParseError) << size;
  }
}

TEST(IesStructTest, AHugeLengthIsAParseErrorNotAnAllocation) {
  Bytes bytes = Build(Message().ToRecord());
  for (int i = 0; i < 8; ++i) bytes[48 + i] = 0xff;
  EXPECT_THROW(Parse(kIESStruct, bytes), ParseError);
}

TEST(IesStructTest, RefusesAnOidOfAnotherWidthAndAWrongLength) {
  Message message;
  message.oid = Filled(15, 0x01);
  EXPECT_THROW(Build(message.ToRecord()), InvalidInput);
  Record wrong = Message().ToRecord();
  wrong.SetUint64("iv_length", 8);
  EXPECT_THROW(Build(wrong), InvalidInput);
}

}  // namespace
}  // namespace vimzo::formats
