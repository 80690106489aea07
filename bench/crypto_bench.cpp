// Throughput of lib/'s AES-256-CTR and HMAC-SHA384 next to the same work done
// with raw OpenSSL EVP calls in this binary, and the cost of one key-file
// PBKDF2 derivation.
//
// Each operation is one-shot, as the Python modules use them: set up a
// context under the key, transform or MAC the whole input, finish. Two
// output regimes for AES:
//   *InPlace/ReusedOutput: the output buffer is allocated once (what
//     `openssl speed` measures);
//   *FreshOutput: a new, untouched output buffer per operation, advised to
//     huge pages from 4 MiB on, which is what the aes module does for the new
//     bytes object it must return. At 64 MiB the kernel's cost of handing out
//     fresh zeroed pages shows here; no cipher code can win it back.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "lib/bytes.h"
#include "lib/crypto/aes_ctr.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/hmac_sha384.h"

namespace {

using vimzo::Bytes;
using vimzo::crypto::AesCtr;

const Bytes kKey(32, 0x2b);
const Bytes kIv(16, 0x7e);
const Bytes kMacKey(vimzo::crypto::kSha384BlockSize, 0x5c);

void SizeArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Uninitialised storage, as a Python bytes object arrives: no zero-fill
// before the first write.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
std::unique_ptr<std::uint8_t, FreeDeleter> Allocate(std::size_t size) {
  return std::unique_ptr<std::uint8_t, FreeDeleter>(static_cast<std::uint8_t*>(std::malloc(size)));
}

// ---- AES-256-CTR ----------------------------------------------------------------

void RawEvpAesCtr(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), kIv.data(), nullptr);
  EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, out + written, &written);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  benchmark::DoNotOptimize(out);
}

void BM_OpenSslAesCtrInPlace(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes buffer(size, 0x61);
  for (auto _ : state) RawEvpAesCtr(buffer.data(), buffer.data(), size);
  SetBytes(state);
}
BENCHMARK(BM_OpenSslAesCtrInPlace)->Apply(SizeArgs);

void BM_OpenSslAesCtrFreshOutput(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes in(size, 0x61);
  for (auto _ : state) {
    auto out = Allocate(size);
    vimzo::AdviseHugePages({out.get(), size});
    RawEvpAesCtr(in.data(), out.get(), size);
  }
  SetBytes(state);
}
BENCHMARK(BM_OpenSslAesCtrFreshOutput)->Apply(SizeArgs);

void BM_LibAesCtrInPlace(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes buffer(size, 0x61);
  for (auto _ : state) {
    AesCtr ctr(kKey, kIv, AesCtr::Direction::kEncrypt);
    ctr.Update(buffer, buffer);
    ctr.Finalize();
    benchmark::DoNotOptimize(buffer.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_LibAesCtrInPlace)->Apply(SizeArgs);

void BM_LibAesCtrFreshOutput(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes in(size, 0x61);
  for (auto _ : state) {
    auto out = Allocate(size);
    vimzo::MutableByteView view(out.get(), size);
    vimzo::AdviseHugePages(view);
    AesCtr ctr(kKey, kIv, AesCtr::Direction::kEncrypt);
    ctr.Update(in, view);
    ctr.Finalize();
    benchmark::DoNotOptimize(out.get());
  }
  SetBytes(state);
}
BENCHMARK(BM_LibAesCtrFreshOutput)->Apply(SizeArgs);

// ---- HMAC-SHA384 ----------------------------------------------------------------

void BM_OpenSslHmacSha384(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes data(size, 0x61);
  unsigned char tag[EVP_MAX_MD_SIZE];
  char digest[] = "SHA384";
  for (auto _ : state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    std::size_t written = 0;
    EVP_MAC_init(ctx, kMacKey.data(), kMacKey.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, tag, &written, sizeof(tag));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    benchmark::DoNotOptimize(tag);
  }
  SetBytes(state);
}
BENCHMARK(BM_OpenSslHmacSha384)->Apply(SizeArgs);

void BM_LibHmacSha384(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes data(size, 0x61);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimzo::crypto::HmacSha384Tag(kMacKey, data));
  }
  SetBytes(state);
}
BENCHMARK(BM_LibHmacSha384)->Apply(SizeArgs);

// ---- PBKDF2 ---------------------------------------------------------------------

void BM_OpenSslPbkdf2HmacSha384(benchmark::State& state) {
  unsigned char key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt-salt-salt!!"), 16,
                      100000, EVP_sha384(), sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpenSslPbkdf2HmacSha384)->Unit(benchmark::kMillisecond);

void BM_LibPbkdf2HmacSha384(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimzo::crypto::Pbkdf2HmacSha384(
        vimzo::AsBytes("password"), vimzo::AsBytes("salt-salt-salt!!"), 100000, 32));
  }
}
BENCHMARK(BM_LibPbkdf2HmacSha384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
