// Reads arbitrary bytes as the DER of a private key, in PKCS #8 and in SEC 1
// PEM. Whatever loads holds together: its layout reads, it signs what its own
// public key verifies, and it is written back, with its point, as a key that
// loads to the same scalar.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/codec/base64.h"
#include "lib/crypto/ec_key.h"
#include "lib/error.h"

namespace {

std::string Pem(const std::string& label, vimzo::ByteView der) {
  const std::string base64 = vimzo::codec::Base64Encode(der);
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

bool SameScalar(const vimzo::crypto::EcPrivateKey& a, const vimzo::crypto::EcPrivateKey& b) {
  const vimzo::SecretBytes x = a.PrivateScalar();
  const vimzo::SecretBytes y = b.PrivateScalar();
  return std::equal(x.view().begin(), x.view().end(), y.view().begin(), y.view().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vimzo;
  using crypto::EcPrivateKey;
  for (const char* label : {"PRIVATE KEY", "EC PRIVATE KEY"}) {
    const std::string pem = Pem(label, ByteView(data, size));
    std::optional<EcPrivateKey> key;
    try {
      key = EcPrivateKey::FromPem(AsBytes(pem));
    } catch (const InvalidInput&) {
      continue;
    }
    // Throws, and so fails the run, if the layout reader refuses what loaded.
    crypto::PemPrivateKeyCarriesPublicPoint(AsBytes(pem));
    const Bytes message = ToBytes("challenge");
    if (!key->PublicKey().VerifySha384(message, key->SignSha384(message))) std::abort();
    const std::string written = key->ToPem();
    if (!crypto::PemPrivateKeyCarriesPublicPoint(AsBytes(written))) std::abort();
    if (!SameScalar(EcPrivateKey::FromPem(AsBytes(written)), *key)) std::abort();
  }
  return 0;
}
