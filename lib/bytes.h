// Byte buffers as the core passes them around.
#ifndef VIMZO_LIB_BYTES_H_
#define VIMZO_LIB_BYTES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vimzo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view AsChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes ToBytes(std::string_view s) {
  ByteView view = AsBytes(s);
  return {view.begin(), view.end()};
}

// Overwrites a buffer that held a secret; the compiler may not elide it.
void Wipe(MutableByteView buffer);

// Buffers from this size on are worth backing with huge pages.
inline constexpr std::size_t kHugePageAdviceMinSize = std::size_t{4} << 20;

// Asks the kernel to back a large buffer that has not been written yet with
// transparent huge pages. A fresh allocation of many megabytes arrives as
// untouched pages; taking them 2 MiB at a time instead of 4 KiB at a time
// saves most of the page-fault cost of the first write. Advice only: does
// nothing for small buffers, on other systems, or where the kernel declines.
void AdviseHugePages(MutableByteView buffer);

// A byte vector that wipes itself when destroyed: for keys and plaintext
// secrets that must not linger on the heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView view) : bytes_(view.begin(), view.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes() { Wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }
  MutableByteView mutable_view() { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace vimzo

#endif  // VIMZO_LIB_BYTES_H_
