// The server's clock and its date-time text.
#ifndef VIMZO_SANDBOX_CLOCK_H_
#define VIMZO_SANDBOX_CLOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimzo::sandbox {

// Microseconds since 1970-01-01T00:00:00Z.
using Micros = std::int64_t;

inline constexpr Micros kMicrosPerSecond = 1'000'000;

// The system clock shifted by a fixed offset, so that clients can be tried
// against a server whose clock differs from theirs.
class Clock {
 public:
  explicit Clock(Micros offset = 0) : offset_(offset) {}
  virtual ~Clock() = default;
  virtual Micros Now() const;

 private:
  Micros offset_;
};

// "2026-12-12T17:00:00.123456+00:00": always six fraction digits, always UTC.
std::string FormatTime(Micros t);

// ISO 8601 extended date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of
// one to six digits, then "Z", "+hh:mm", "-hh:mm" or nothing (UTC). Nothing
// else, so a client's signed text has exactly one reading.
std::optional<Micros> ParseTime(std::string_view text);

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_CLOCK_H_
