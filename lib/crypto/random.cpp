#include "lib/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "lib/crypto/ssl_ptr.h"

namespace vimzo::crypto {

void FillRandom(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t slice = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(slice)) != 1) {
      ThrowSslFailure("RAND_bytes");
    }
    done += slice;
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  FillRandom(out);
  return out;
}

}  // namespace vimzo::crypto
