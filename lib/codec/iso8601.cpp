/*
 * Trims white space and rewrites the time part of an ISO 8601 date-time into the host parser's own
 * form. The date part is left untouched, and unrecognized layouts pass through for the host to
 * judge.
 */
#include "lib/codec/iso8601.h"

#include <algorithm>
#include <cctype>

namespace vimzo::codec {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ToHostIsoForm(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  constexpr std::size_t kTimeStart = 11;  // after "YYYY-MM-DD" and the separator
  // Eleven characters or fewer hold at most a date and its separator, so there is no time part to
  // rewrite and the trimmed text comes back as it is.
  if (text.size() <= kTimeStart) return std::string(text);

  // The search starts at the time so that the date's own hyphens are never taken as an offset
  // sign; npos leaves the offset empty.
  std::size_t sign = text.find_first_of("+-", kTimeStart);
  std::string main(text.substr(0, sign));
  std::string offset(sign == std::string_view::npos ? std::string_view() : text.substr(sign));
  if (!main.empty() && (main.back() == 'Z' || main.back() == 'z')) {
    // A "Z" followed by an explicit offset is returned unchanged, so the host parser decides on
    // it.
    if (!offset.empty()) return std::string(text);
    main.pop_back();
    offset = "+00:00";
  }
  // A comma separator also becomes a point, so ",5" turns into ".500000" and ".1234567" into
  // ".123456"; a fraction with any non-digit after it is left alone.
  std::size_t dot = main.find_first_of(".,", kTimeStart);
  if (dot != std::string::npos && AllDigits(std::string_view(main).substr(dot + 1))) {
    std::string fraction = main.substr(dot + 1);
    fraction.resize(6, '0');  // microseconds: pad or cut
    main = main.substr(0, dot) + "." + fraction;
  }
  // "+05" becomes "+05:00" and "-0530" becomes "-05:30"; offsets of other lengths, including ones
  // that already hold a colon, pass through.
  if (offset.size() == 3 && AllDigits(std::string_view(offset).substr(1))) {
    offset += ":00";
  } else if (offset.size() == 5 && AllDigits(std::string_view(offset).substr(1))) {
    // Built anew rather than with insert(), which g++ 12 at -O3 flags with a
    // false -Wrestrict.
    offset = offset.substr(0, 3) + ":" + offset.substr(3);
  }
  return main + offset;
}

}  // namespace vimzo::codec
