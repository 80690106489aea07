// Reading built layouts back field by field in the format tests.
#ifndef VIMZO_TESTS_LIB_FORMATS_LAYOUT_TESTING_H_
#define VIMZO_TESTS_LIB_FORMATS_LAYOUT_TESTING_H_

#include <cstddef>
#include <cstdint>

#include "lib/bytes.h"

namespace vimzo::formats {

// The little-endian unsigned 64-bit integer at `offset`.
inline std::uint64_t Uint64At(const Bytes& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes.at(offset + i);
  return value;
}

}  // namespace vimzo::formats

#endif  // VIMZO_TESTS_LIB_FORMATS_LAYOUT_TESTING_H_
