/*
 * Wipes secret buffers through OpenSSL's cleanse, skipping empty views, and on Linux advises huge
 * pages for the page-aligned middle of a large buffer.
 */
#include "lib/bytes.h"

#include <openssl/crypto.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace vimzo {

void Wipe(MutableByteView buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

void AdviseHugePages(MutableByteView buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (buffer.size() < kHugePageAdviceMinSize) return;
  // madvise wants page-aligned bounds; the partial pages at either end keep
  // their normal backing.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  std::uintptr_t end = begin + buffer.size();
  // With 4096-byte pages, a buffer at 0x1010 of 0x500000 bytes is advised from 0x2000 up to
  // 0x501000.
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

}  // namespace vimzo
