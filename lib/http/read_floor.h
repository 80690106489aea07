// The read time-out of a transfer: once the request is on its way, every
// period of the time-out must move at least kReadFloorBytes. A server that
// sends nothing, or drips a few bytes now and then, cannot hold a request
// open, while a transfer at any useful rate is never cut, however long.
#ifndef VIMZO_LIB_HTTP_READ_FLOOR_H_
#define VIMZO_LIB_HTTP_READ_FLOOR_H_

#include <chrono>
#include <cstdint>

namespace vimzo::http {

inline constexpr std::uint64_t kReadFloorBytes = 1024;

class ReadFloor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadFloor(Clock::duration period) : period_(period) {}

  // A new period starts at `now`, counting from `moved` bytes.
  void Restart(std::uint64_t moved, Clock::time_point now) {
    start_moved_ = moved;
    start_ = now;
  }

  // `moved` is the running count of bytes sent and received. False once a
  // whole period went by with less than the floor moved. A count that went
  // back (a new request on the transfer) starts a new period.
  [[nodiscard]] bool Update(std::uint64_t moved, Clock::time_point now) {
    if (moved < start_moved_ || moved - start_moved_ >= kReadFloorBytes) {
      Restart(moved, now);
      return true;
    }
    return now - start_ < period_;
  }

 private:
  Clock::duration period_;
  std::uint64_t start_moved_ = 0;
  Clock::time_point start_{};
};

}  // namespace vimzo::http

#endif  // VIMZO_LIB_HTTP_READ_FLOOR_H_
