// The closed set of error kinds that lib/ throws. Bindings translate each kind
// into one Python exception type in one place (python/support/errors.cpp).
#ifndef VIMZO_LIB_ERROR_H_
#define VIMZO_LIB_ERROR_H_

#include <stdexcept>
#include <string>

namespace vimzo {

// Base of every error lib/ raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller passed a value of the right type but unusable content: a key or
// IV of the wrong size, undecodable key material, an unknown algorithm.
class InvalidInput : public Error {
 public:
  using Error::Error;
};

// A tag or signature did not verify. Carries no detail on purpose.
class AuthenticationFailure : public Error {
 public:
  AuthenticationFailure() : Error("authentication failure") {}
  using Error::Error;
};

// A binary record ended before one of its fields was complete.
class ParseError : public Error {
 public:
  using Error::Error;
};

// The operating system refused a file operation.
class IoError : public Error {
 public:
  IoError(const std::string& message, int error_number)
      : Error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// An internal failure of OpenSSL that no input of the caller explains.
class CryptoFailure : public Error {
 public:
  using Error::Error;
};

}  // namespace vimzo

#endif  // VIMZO_LIB_ERROR_H_
