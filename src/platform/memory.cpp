#include "platform/memory.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace vantorell::platform {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
} // namespace

void LargeBlockFree::operator()(std::uint8_t *block) const noexcept {
#if defined(_WIN32)
  _aligned_free(block);
#else
  std::free(block);
#endif
}

LargeBlock AllocateLarge(std::size_t size) noexcept {
  if (size == 0) {
    size = 1;
  }
#if defined(_WIN32)
  return LargeBlock(static_cast<std::uint8_t *>(_aligned_malloc(size, 64)));
#else
  if (size < 2 * kHugePage) {
    return LargeBlock(static_cast<std::uint8_t *>(std::malloc(size)));
  }
  void *block = nullptr;
  if (::posix_memalign(&block, kHugePage, size) != 0) {
    return LargeBlock();
  }
#if defined(MADV_HUGEPAGE)
  // The advice stays with the pages, and taking it locks the whole address
  // space against the page faults of other threads: a block that reuses the
  // last range this thread advised (a batch's next file) is not advised again.
  thread_local std::uintptr_t advised_begin = 0;
  thread_local std::uintptr_t advised_end = 0;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::size_t length = size & ~(kHugePage - 1);
  if (begin < advised_begin || begin + length > advised_end) {
    if (::madvise(block, length, MADV_HUGEPAGE) == 0) {
      advised_begin = begin;
      advised_end = begin + length;
    }
  }
#endif
  return LargeBlock(static_cast<std::uint8_t *>(block));
#endif
}

} // namespace vantorell::platform
