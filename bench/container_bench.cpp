// The floor under a small container round trip: what lib/ does for
// Container(header=..., content=...).encrypt(), .data, Container(data=...)
// and .decrypt(keys) at 1 KiB of content (fresh keys and counter blocks, two
// sections sealed into the container bytes, the parse, two sections opened),
// next to the same cryptography in raw EVP calls with everything fetched and
// allocated once. bench/container_bench.py runs both beside the round trip.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "lib/bytes.h"
#include "lib/container/section.h"
#include "lib/crypto/random.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"

namespace {

using vimzo::Bytes;
using vimzo::ByteView;
using vimzo::MutableByteView;

// The header plaintext of bench/container_bench.py's containers.
constexpr char kHeader[] = R"({"version": 1, "customData": {"name": "bench", "size": 0}})";
constexpr std::size_t kHeaderSize = sizeof(kHeader) - 1;
constexpr std::size_t kSectionOverhead = 88;
constexpr std::size_t kPreambleSize = 56;
constexpr std::size_t kContentSize = std::size_t{1} << 10;

Bytes Content() {
  Bytes content(kContentSize);
  vimzo::crypto::FillRandom(content);
  return content;
}

std::uint8_t* PutUint64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return at + 8;
}

std::uint64_t GetUint64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

void BM_LibRoundTrip(benchmark::State& state) {
  const Bytes content = Content();
  const ByteView header = vimzo::AsBytes(kHeader);
  std::uint8_t oid[16];
  vimzo::crypto::FillRandom(oid);
  for (auto _ : state) {
    std::uint8_t key_bytes[32 + 128];
    vimzo::crypto::FillRandom(key_bytes);
    const vimzo::container::SectionKeys keys(ByteView(key_bytes, 32),
                                             ByteView(key_bytes + 32, 128));
    std::uint8_t ivs[2][16] = {};
    vimzo::crypto::FillRandom(MutableByteView(ivs[0], 8));
    vimzo::crypto::FillRandom(MutableByteView(ivs[1], 8));

    const std::size_t header_size = vimzo::container::SealedSectionSize(16, header.size());
    const std::size_t content_size = vimzo::container::SealedSectionSize(16, content.size());
    Bytes data(kPreambleSize + header_size + content_size);
    vimzo::record::Record preamble(vimzo::formats::kContainerPreamble);
    preamble.SetUint64("version", 1)
        .SetBytes("oid", oid)
        .SetUint64("cipher_index", 0)
        .SetUint64("mac_index", 0)
        .SetUint64("header_length", header_size)
        .SetUint64("content_length", content_size);
    vimzo::record::BuildInto(preamble, data);
    MutableByteView out(data);
    vimzo::container::SealSection(keys, ByteView(ivs[0], 16), header,
                                  out.subspan(kPreambleSize, header_size));
    vimzo::container::SealSection(keys, ByteView(ivs[1], 16), content,
                                  out.subspan(kPreambleSize + header_size, content_size));

    const vimzo::record::Record parsed =
        vimzo::record::Parse(vimzo::formats::kContainerStruct, data).record;
    for (const char* name : {"header", "content"}) {
      const vimzo::record::Record& section = parsed.GetRecord(name);
      const ByteView encrypted = section.GetBytes("encrypted");
      Bytes plaintext(encrypted.size());
      if (!vimzo::container::OpenSection(keys, section.GetBytes("iv"), encrypted,
                                         section.GetBytes("digest"), plaintext)) {
        state.SkipWithError("tag mismatch");
      }
      benchmark::DoNotOptimize(plaintext.data());
    }
  }
}
BENCHMARK(BM_LibRoundTrip)->Unit(benchmark::kMicrosecond);

// The same work with raw EVP: cipher, MAC and contexts made once, the MAC
// keyed once per container and copied per section, buffers reused.
struct RawEvp {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctr = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
  ~RawEvp() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(ctr);
    EVP_CIPHER_free(cipher);
  }

  void Key(const std::uint8_t* mac_key) {
    char digest[] = "SHA384";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, mac_key, 128, params);
  }

  // ctr(key, iv) over `in` into `out`; the tag of `tagged` (in or out).
  void Run(const std::uint8_t* cipher_key, const std::uint8_t* iv, const std::uint8_t* in,
           std::uint8_t* out, std::size_t size, bool tag_output, std::uint8_t* tag) {
    int written = 0;
    EVP_CipherInit_ex2(ctr, cipher, cipher_key, iv, 1, nullptr);
    EVP_CipherUpdate(ctr, out, &written, in, static_cast<int>(size));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    EVP_MAC_update(ctx, tag_output ? out : in, size);
    std::size_t tag_size = 0;
    EVP_MAC_final(ctx, tag, &tag_size, 48);
    EVP_MAC_CTX_free(ctx);
  }
};

void BM_RawEvpRoundTrip(benchmark::State& state) {
  const Bytes content = Content();
  const ByteView header = vimzo::AsBytes(kHeader);
  RawEvp evp;
  Bytes data(kPreambleSize + 2 * kSectionOverhead + header.size() + content.size());
  Bytes plaintext(content.size());
  std::uint8_t oid[16];
  RAND_bytes(oid, sizeof(oid));
  for (auto _ : state) {
    std::uint8_t keys[32 + 128];
    RAND_bytes(keys, sizeof(keys));
    evp.Key(keys + 32);
    std::uint8_t* at = PutUint64(data.data(), 1);
    std::memcpy(at, oid, 16);
    at = PutUint64(PutUint64(at + 16, 0), 0);
    at = PutUint64(at, kSectionOverhead + header.size());
    at = PutUint64(at, kSectionOverhead + content.size());
    for (ByteView plain : {header, ByteView(content)}) {
      at = PutUint64(at, 16);
      std::memset(at, 0, 16);
      RAND_bytes(at, 8);
      std::uint8_t* iv = at;
      at = PutUint64(at + 16, plain.size());
      evp.Run(keys, iv, plain.data(), at, plain.size(), true, at + plain.size() + 8);
      at = PutUint64(at + plain.size(), 48) + 48;
    }

    const std::uint8_t* read = data.data() + kPreambleSize;
    for (int section = 0; section < 2; ++section) {
      const std::uint8_t* iv = read + 8;
      const std::uint64_t size = GetUint64(iv + 16);
      const std::uint8_t* encrypted = iv + 24;
      std::uint8_t tag[48];
      evp.Run(keys, iv, encrypted, plaintext.data(), size, false, tag);
      if (std::memcmp(tag, encrypted + size + 8, 48) != 0) state.SkipWithError("tag mismatch");
      benchmark::DoNotOptimize(plaintext.data());
      read = encrypted + size + 8 + 48;
    }
  }
}
BENCHMARK(BM_RawEvpRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
