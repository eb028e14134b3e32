// Large pixel blocks. On Linux they are aligned to 2 MiB and marked for huge
// pages: the shuffle touches pixels at random, and with 4 KiB pages nearly
// every exchange would also miss the TLB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantorell::platform {

struct LargeBlockFree {
  void operator()(std::uint8_t *block) const noexcept;
};

using LargeBlock = std::unique_ptr<std::uint8_t[], LargeBlockFree>;

// Returns an uninitialised block of `size` bytes, or null when it cannot be had.
[[nodiscard]] LargeBlock AllocateLarge(std::size_t size) noexcept;

} // namespace vantorell::platform
