// The ISO 8601 rewriting on arbitrary bytes: it never reads out of bounds,
// adds at most a few characters, leaves its own output alone, and turns every
// server form of a valid date-time built from the input into the host's form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/codec/iso8601.h"

namespace {

using vimzo::codec::ToHostIsoForm;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckArbitrary(std::string_view input) {
  const std::string once = ToHostIsoForm(input);
  // "Z" becomes "+00:00" (5 more), a fraction grows to 6 digits (at most 6
  // more), "+hh" gains ":00" (3 more); the two offset rewrites exclude
  // each other.
  Check(once.size() <= input.size() + 11);
  Check(ToHostIsoForm(once) == once);
}

// Fields of a date-time taken from the input bytes, written in the host's
// form and in the forms servers use; all must come back in the host's form.
void CheckServerForms(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return;
  const int year = 1 + (data[0] | (data[1] << 8)) % 9999;
  const int month = 1 + data[2] % 12;
  const int day = 1 + data[3] % 28;
  const int hour = data[4] % 24;
  const int minute = data[5] % 60;
  const int second = data[6] % 60;
  const int digits = 1 + data[7] % 9;  // fraction width a server may send
  const int offset_hours = data[8] % 24;
  const int offset_minutes = data[9] % 60;
  const char sign = (data[10] & 1) != 0 ? '-' : '+';
  const char separator = (data[11] & 1) != 0 ? 'T' : ' ';
  std::string fraction;
  for (int i = 0; i < digits; ++i)
    fraction.push_back(static_cast<char>('0' + data[(12 + i) % size] % 10));
  std::string host_fraction = fraction.substr(0, 6);
  host_fraction.resize(6, '0');

  char main[64];
  std::snprintf(main, sizeof(main), "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, separator,
                hour, minute, second);
  char offset[16];
  std::snprintf(offset, sizeof(offset), "%c%02d:%02d", sign, offset_hours, offset_minutes);
  const std::string host = std::string(main) + "." + host_fraction + offset;
  Check(ToHostIsoForm(host) == host);

  const std::string with_fraction = std::string(main) + "." + fraction;
  char compact[16];
  std::snprintf(compact, sizeof(compact), "%c%02d%02d", sign, offset_hours, offset_minutes);
  Check(ToHostIsoForm(with_fraction + offset) == host);
  Check(ToHostIsoForm(" \t" + with_fraction + compact + "\n") == host);
  Check(ToHostIsoForm(with_fraction + "Z") == std::string(main) + "." + host_fraction + "+00:00");
  Check(ToHostIsoForm(std::string(main) + "," + fraction + "z") ==
        std::string(main) + "." + host_fraction + "+00:00");
  char hours_only[8];
  std::snprintf(hours_only, sizeof(hours_only), "%c%02d", sign, offset_hours);
  Check(ToHostIsoForm(std::string(main) + hours_only) == std::string(main) + hours_only + ":00");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckArbitrary(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckServerForms(data, size);
  return 0;
}
