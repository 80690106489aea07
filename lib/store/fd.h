// A file descriptor owned by one object, and whole writes to one.
#ifndef VIMZO_LIB_STORE_FD_H_
#define VIMZO_LIB_STORE_FD_H_

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "lib/bytes.h"

namespace vimzo::store {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // close(2) whose failure the caller must see (a deferred write error).
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// One read(2)/write(2) moves at most this much (Linux caps it just below 2 GiB).
inline constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;

// Writes all of `data`, resuming after signals; returns 0 or the errno of
// the failed write(2).
inline int WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), std::min(data.size(), kMaxIoChunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_FD_H_
