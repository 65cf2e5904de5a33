/*
 * Rounds the range inward to whole pages, then asks the kernel to populate them for writing.
 */
#include "pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kelvra {

void populate_pages(void* data, size_t bytes) noexcept {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  // With 4096-byte pages, data at 100 and 10000 bytes gives begin 4096 and end 8192: one page.
  const uintptr_t begin = (at + page - 1) / page * page;
  const uintptr_t end = (at + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace kelvra
