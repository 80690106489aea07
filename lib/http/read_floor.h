// The read time-out of a transfer, as a floor on its rate (as libcurl's
// low-speed limit is one): once the request is on its way, each window of
// the time-out must move kReadFloorRate bytes a second on average. A window
// starts when the request is sent, and a new one at the first byte of its
// answer, so a server that thinks before it answers has one whole time-out
// to begin. A server that sends nothing, or drips bytes at any rate below the
// floor, is cut within about two windows, while a transfer at any useful rate
// is never cut, however long.
#ifndef VIMZO_LIB_HTTP_READ_FLOOR_H_
#define VIMZO_LIB_HTTP_READ_FLOOR_H_

#include <chrono>
#include <cstdint>

namespace vimzo::http {

// Bytes a second, sent and received together.
inline constexpr std::uint64_t kReadFloorRate = 1024;

class ReadFloor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadFloor(Clock::duration window) : window_(window) {}

  // A new window starts at `now`, counting from `moved` bytes.
  void Restart(std::uint64_t moved, Clock::time_point now) {
    start_moved_ = moved;
    start_ = now;
  }

  // `moved` is the running count of bytes sent and received. False once a
  // window went by whose bytes fall short of the floor over its whole length
  // (which may run past the time-out until the first call after it). A count
  // that went back (a new request on the transfer) starts a new window.
  [[nodiscard]] bool Update(std::uint64_t moved, Clock::time_point now) {
    if (moved < start_moved_) {
      Restart(moved, now);
      return true;
    }
    const Clock::duration elapsed = now - start_;
    if (elapsed < window_) return true;
    const double needed =
        static_cast<double>(kReadFloorRate) * std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(moved - start_moved_) < needed) return false;
    Restart(moved, now);
    return true;
  }

 private:
  Clock::duration window_;
  std::uint64_t start_moved_ = 0;
  Clock::time_point start_{};
};

}  // namespace vimzo::http

#endif  // VIMZO_LIB_HTTP_READ_FLOOR_H_
