#include "lib/crypto/aes_ctr.h"

#include <algorithm>
#include <climits>
#include <string>

#include "lib/error.h"

namespace vimzo::crypto {
namespace {

const char* CipherName(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return "AES-128-CTR";
    case 24:
      return "AES-192-CTR";
    case 32:
      return "AES-256-CTR";
    default:
      return nullptr;
  }
}

// EVP_CipherUpdate counts in int; larger inputs go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

}  // namespace

AesCtr::AesCtr(ByteView key, ByteView iv, Direction direction) {
  const char* name = CipherName(key.size());
  if (name == nullptr) {
    throw InvalidInput("Invalid key size (" + std::to_string(key.size() * 8) + ") for AES.");
  }
  if (iv.size() != kAesCtrIvSize) {
    throw InvalidInput("Invalid nonce size (" + std::to_string(iv.size() * 8) + ") for CTR.");
  }
  SslPtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(/*libctx=*/nullptr, name, /*properties=*/nullptr));
  if (!cipher) ThrowSslFailure(std::string("cannot fetch ") + name);
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_) ThrowSslFailure("EVP_CIPHER_CTX_new");
  int enc = direction == Direction::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx_.get(), cipher.get(), key.data(), iv.data(), enc,
                         /*params=*/nullptr) != 1) {
    ThrowSslFailure("AES-CTR init");
  }
}

void AesCtr::Update(ByteView in, MutableByteView out) {
  if (out.size() != in.size()) {
    throw InvalidInput("AES-CTR output size must equal input size");
  }
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t slice = std::min(kMaxSlice, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx_.get(), out.data() + done, &written, in.data() + done,
                         static_cast<int>(slice)) != 1 ||
        static_cast<std::size_t>(written) != slice) {
      ThrowSslFailure("AES-CTR update");
    }
    done += slice;
  }
}

void AesCtr::Finalize() {
  unsigned char tail[kAesBlockSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), tail, &written) != 1 || written != 0) {
    ThrowSslFailure("AES-CTR final");
  }
}

Bytes AesCtrTransform(ByteView key, ByteView iv, ByteView data) {
  AesCtr ctr(key, iv, AesCtr::Direction::kEncrypt);
  Bytes out(data.size());
  ctr.Update(data, out);
  ctr.Finalize();
  return out;
}

}  // namespace vimzo::crypto
