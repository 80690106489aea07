/*
 * Turns the first queued OpenSSL error into text and throws it as a CryptoFailure, emptying the
 * queue every time.
 */
#include "lib/crypto/ssl_ptr.h"

#include <openssl/err.h>

#include "lib/error.h"

namespace vimzo::crypto {

std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    // ERR_error_string_n truncates the text to the 256-byte buffer and NUL-terminates it.
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

void ThrowSslFailure(const std::string& what) {
  std::string detail = TakeSslError();
  throw CryptoFailure(detail.empty() ? what : what + ": " + detail);
}

}  // namespace vimzo::crypto
