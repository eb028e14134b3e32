#include "platform/memory.hpp"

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
  (void)::madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
  return LargeBlock(static_cast<std::uint8_t *>(block));
#endif
}

} // namespace vantorell::platform
