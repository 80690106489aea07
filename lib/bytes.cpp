#include "lib/bytes.h"

#include <openssl/crypto.h>

namespace vimzo {

void Wipe(MutableByteView buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace vimzo
