#include "lib/crypto/aes_ctr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "lib/error.h"
#include "tests/lib/crypto/fips_mode.h"
#include "tests/lib/crypto/vectors.h"

namespace vimzo::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

// The counter-mode key stream computed independently of AesCtr: AES-ECB over
// counter blocks that this test adds up itself, as one 128-bit big-endian
// integer modulo 2^128.
Bytes ReferenceKeyStream(ByteView key, ByteView iv, std::size_t blocks) {
  const EVP_CIPHER* ecb = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  SslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::array<std::uint8_t, 16> counter{};
  std::copy(iv.begin(), iv.end(), counter.begin());
  Bytes stream(blocks * 16);
  for (std::size_t i = 0; i < blocks; ++i) {
    int written = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), stream.data() + 16 * i, &written, counter.data(), 16),
              1);
    for (int byte = 15; byte >= 0 && ++counter[byte] == 0; --byte) {
    }
  }
  return stream;
}

Bytes Xor(ByteView a, ByteView b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

TEST(AesCtrTest, ReproducesNistSp80038aCtrAes256) {
  nlohmann::json file = testing::ReadVectors("nist_rfc/nist_rfc.json");
  for (const auto& example : file.at("aes_256_ctr")) {
    SCOPED_TRACE(example.at("source").get<std::string>());
    Bytes key = Hex(example.at("key"));
    Bytes iv = Hex(example.at("initial_counter_block"));
    bool encrypt = example.at("direction") == "encrypt";
    Bytes in = Hex(example.at(encrypt ? "plaintext" : "ciphertext"));
    Bytes expected = Hex(example.at(encrypt ? "ciphertext" : "plaintext"));
    EXPECT_EQ(HexOf(AesCtrTransform(key, iv, in)), HexOf(expected));

    AesCtr ctr(key, iv, encrypt ? AesCtr::Direction::kEncrypt : AesCtr::Direction::kDecrypt);
    Bytes out(in.size());
    ctr.Update(in, out);
    ctr.Finalize();
    EXPECT_EQ(HexOf(out), HexOf(expected));

    // The published counter and output blocks, block by block.
    Bytes stream = ReferenceKeyStream(key, iv, example.at("blocks").size());
    for (const auto& block : example.at("blocks")) {
      std::size_t index = block.at("block").get<std::size_t>() - 1;
      EXPECT_EQ(HexOf(ByteView(stream).subspan(16 * index, 16)),
                block.at("output_block").get<std::string>());
    }
  }
}

struct CarryCase {
  const char* name;
  const char* iv;
  const char* second_counter_block;  // the counter of block 1, as the test expects it
};

class AesCtrCarryTest : public ::testing::TestWithParam<CarryCase> {};

// The counter is all 16 bytes: a carry runs out of the low 64 bits into the
// high ones, and all-0xFF wraps to zero.
TEST_P(AesCtrCarryTest, CounterCarriesAcrossTheWholeBlock) {
  const CarryCase& c = GetParam();
  Bytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes iv = Hex(c.iv);
  Bytes plaintext(3 * 16 + 5, 0x5a);

  Bytes ciphertext = AesCtrTransform(key, iv, plaintext);

  // Block 1 is AES of the counter block spelled out in the case, nothing else.
  Bytes block1_stream = ReferenceKeyStream(key, Hex(c.second_counter_block), 1);
  EXPECT_EQ(HexOf(ByteView(ciphertext).subspan(16, 16)),
            HexOf(Xor(ByteView(plaintext).subspan(16, 16), block1_stream)));
  Bytes stream = ReferenceKeyStream(key, iv, 4);
  stream.resize(plaintext.size());
  EXPECT_EQ(HexOf(ciphertext), HexOf(Xor(plaintext, stream)));
}

INSTANTIATE_TEST_SUITE_P(
    Carries, AesCtrCarryTest,
    ::testing::Values(CarryCase{"LastByte", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                                "f0f1f2f3f4f5f6f7f8f9fafbfcfdff00"},
                      CarryCase{"Low64Bits", "0011223344556677ffffffffffffffff",
                                "00112233445566780000000000000000"},
                      CarryCase{"HighByteChain", "00ffffffffffffffffffffffffffffff",
                                "01000000000000000000000000000000"},
                      CarryCase{"WrapsToZero", "ffffffffffffffffffffffffffffffff",
                                "00000000000000000000000000000000"}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

TEST(AesCtrTest, KeySizesSelectAes128192And256) {
  Bytes iv = Hex("000102030405060708090a0b0c0dfeff");
  Bytes plaintext(40, 0xa5);
  for (std::size_t key_size : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_size);
    Bytes key(key_size);
    for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes stream = ReferenceKeyStream(key, iv, 3);
    stream.resize(plaintext.size());
    EXPECT_EQ(HexOf(AesCtrTransform(key, iv, plaintext)), HexOf(Xor(plaintext, stream)));
  }
}

TEST(AesCtrTest, RefusesOtherKeySizesAndIvSizes) {
  Bytes iv(16);
  for (std::size_t key_size = 0; key_size <= 64; ++key_size) {
    if (key_size == 16 || key_size == 24 || key_size == 32) continue;
    SCOPED_TRACE(key_size);
    EXPECT_THROW(AesCtr(Bytes(key_size), iv, AesCtr::Direction::kEncrypt), InvalidInput);
  }
  for (std::size_t iv_size : {0u, 8u, 15u, 17u, 32u}) {
    SCOPED_TRACE(iv_size);
    EXPECT_THROW(AesCtrTransform(Bytes(32), Bytes(iv_size), Bytes(16)), InvalidInput);
  }
}

TEST(AesCtrTest, UpdatesInPiecesContinueTheCounter) {
  Bytes key(32, 0x11);
  Bytes iv = Hex("00000000000000fffffffffffffffffe");
  Bytes plaintext(200);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
  Bytes whole = AesCtrTransform(key, iv, plaintext);

  // Cuts inside blocks, on block boundaries and of zero length.
  AesCtr ctr(key, iv, AesCtr::Direction::kEncrypt);
  Bytes pieces(plaintext.size());
  std::size_t offset = 0;
  for (std::size_t length : {1u, 15u, 0u, 16u, 17u, 33u, 2u, 100u, 16u}) {
    ctr.Update(ByteView(plaintext).subspan(offset, length),
               MutableByteView(pieces).subspan(offset, length));
    offset += length;
  }
  ASSERT_EQ(offset, plaintext.size());
  ctr.Finalize();
  EXPECT_EQ(HexOf(pieces), HexOf(whole));
}

TEST(AesCtrTest, EncryptionAndDecryptionAreOneTransformAndMayRunInPlace) {
  Bytes key(32, 0x42);
  Bytes iv(16, 0x24);
  Bytes plaintext(77, 0x99);
  Bytes ciphertext = AesCtrTransform(key, iv, plaintext);
  EXPECT_EQ(ciphertext.size(), plaintext.size());
  EXPECT_EQ(AesCtrTransform(key, iv, ciphertext), plaintext);

  Bytes buffer = ciphertext;
  AesCtr ctr(key, iv, AesCtr::Direction::kDecrypt);
  ctr.Update(buffer, buffer);
  ctr.Finalize();
  EXPECT_EQ(buffer, plaintext);
}

TEST(AesCtrTest, EmptyInputGivesEmptyOutput) {
  EXPECT_TRUE(AesCtrTransform(Bytes(32), Bytes(16), {}).empty());
}

TEST(AesCtrTest, AWrongKeyDecryptsToOtherBytesOfTheSameLength) {
  Bytes key(32, 0x01);
  Bytes iv(16, 0x02);
  Bytes plaintext(50, 0x03);
  Bytes ciphertext = AesCtrTransform(key, iv, plaintext);
  key[31] ^= 0x01;
  Bytes wrong = AesCtrTransform(key, iv, ciphertext);
  EXPECT_EQ(wrong.size(), plaintext.size());
  EXPECT_NE(wrong, plaintext);
}

TEST(AesCtrTest, RefusesAnOutputOfAnotherSize) {
  AesCtr ctr(Bytes(32), Bytes(16), AesCtr::Direction::kEncrypt);
  Bytes in(10);
  Bytes out(9);
  EXPECT_THROW(ctr.Update(in, out), InvalidInput);
}

}  // namespace
}  // namespace vimzo::crypto
