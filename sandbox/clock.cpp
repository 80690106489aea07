/*
 * Converts between Micros and ISO 8601 text in UTC with day-count arithmetic on the proleptic
 * Gregorian calendar, not the C library's time functions. FormatTime splits a time into whole days
 * and the microseconds within the day, then turns the days into a civil date. ParseTime checks
 * each field's digits and range and reads an optional fraction and zone offset. It then counts
 * back to Micros through DaysFromCivil, subtracting the offset.
 */
#include "sandbox/clock.h"

#include <chrono>
#include <cstdio>

namespace vimzo::sandbox {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last, which puts January and February in
  // the previous year. For 2024-02-29: y becomes 2023, era 5, yoe 23, doy 365 and doe 8765. The
  // result is 5*146097 + 8765 - 719468 = 19782.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // For days before 0000-03-01 the adjustment makes the division round toward negative infinity
  // instead of toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly count ASCII digits starting at index at. A sign, a space or a text too short fails
// before anything is read.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

unsigned DaysInMonth(int year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian leap rule: 2000 is a leap year, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Micros Clock::Now() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() + offset_;
}

std::string FormatTime(Micros t) {
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which is
  // moved into the previous day. For t = -1, days becomes -1 and rest 86399999999, formatted as
  // 1969-12-31T23:59:59.999999+00:00.
  Micros days = t / (86400 * kMicrosPerSecond);
  Micros rest = t % (86400 * kMicrosPerSecond);
  if (rest < 0) {
    rest += 86400 * kMicrosPerSecond;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  const auto seconds = rest / kMicrosPerSecond;
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lld+00:00",
                static_cast<long long>(year), month, day, static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(rest % kMicrosPerSecond));
  return out;
}

std::optional<Micros> ParseTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 19 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against its month, leap years included, so 2023-02-29 is refused. A leap
  // second such as 23:59:60 is refused too.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  Micros fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // A seventh digit would be finer than a microsecond, so it is refused rather than rounded.
      if (++digits > 6) return std::nullopt;
      fraction = fraction * 10 + (text[at] - '0');
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits) fraction *= 10;
  }
  Micros offset = 0;
  if (at < text.size()) {
    // "Z" must be the last character.
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int oh, om;
      // An offset must be a sign, two digits, a colon and two digits, ending the text.
      if (text.size() != at + 6 || !Digits(text, at + 1, 2, oh) || text[at + 3] != ':' ||
          !Digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset = (oh * 3600 + om * 60) * kMicrosPerSecond;
      if (text[at] == '-') offset = -offset;
      at = text.size();
    } else {
      return std::nullopt;
    }
  }
  const Micros seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00Z.
  return seconds * kMicrosPerSecond + fraction - offset;
}

}  // namespace vimzo::sandbox
