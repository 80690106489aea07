/*
 * Checks FormatTime and ParseTime on microsecond times. In each case shown, formatting writes six
 * fraction digits and a +00:00 offset. Parsing applies the given offset and refuses malformed or
 * impossible text; every formatted value must parse back to itself.
 */
#include "sandbox/clock.h"

#include <gtest/gtest.h>

#include "sandbox/tests/testing.h"

namespace vimzo::sandbox {
namespace {

using testing::kNoon;

TEST(ClockTest, TimeTextRoundTripsAndReadsTheFormsClientsSend) {
  EXPECT_EQ(FormatTime(kNoon + 123456), "2026-12-12T17:00:00.123456+00:00");
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00.000000+00:00");
  // Minus one microsecond gives the last microsecond of the previous second, so negative times
  // round down rather than toward zero.
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59.999999+00:00");
  const struct {
    const char* text;
    std::optional<Micros> value;
  } cases[] = {
      {"2026-12-12T17:00:00.123456+00:00", kNoon + 123456},
      {"2026-12-12T17:00:00+00:00", kNoon},
      {"2026-12-12T17:00:00", kNoon},
      {"2026-12-12T17:00:00Z", kNoon},
      {"2026-12-12T17:00:00.5Z", kNoon + 500000},
      {"2026-12-12T18:30:00+01:30", kNoon},
      {"2026-12-12T15:00:00-02:00", kNoon},
      {"2024-02-29T00:00:00Z", 1709164800LL * kMicrosPerSecond},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-12T24:00:00Z", std::nullopt},
      {"2026-12-12 17:00:00Z", std::nullopt},
      {"2026-12-12T17:00:00.Z", std::nullopt},
      {"2026-12-12T17:00:00.1234567Z", std::nullopt},
      {"2026-12-12T17:00:00+0000", std::nullopt},
      {"2026-12-12T17:00:00Zjunk", std::nullopt},
      {"2026-12-12T17:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTime(c.text), c.value) << c.text;
  }
  // -86400000001 is one day and one microsecond before the epoch, so the round trip crosses a day
  // boundary with a negative value.
  for (Micros t : {Micros{0}, kNoon, kNoon + 999999, Micros{-86400000001}}) {
    EXPECT_EQ(ParseTime(FormatTime(t)), t) << t;
  }
}

}  // namespace
}  // namespace vimzo::sandbox
