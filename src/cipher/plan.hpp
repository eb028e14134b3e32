// A plan: the cipher for one picture size, made once and run on many frames.
// The permutation and the keystream depend only on the key and the pixel
// count, so the plan keeps the permutation as a table and each frame costs
// two passes over memory: pixels go first into the block of their
// destination (in the order they are read), then to their places inside the
// block, where the chain runs while the block is in the core's cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cipher/cipher.hpp"
#include "common/status.hpp"

namespace vantorell {

// Where a frame's pixels lie: `height` rows `stride` bytes apart, each pixel
// 3 bytes (R G B, or B G R) or 4 (the fourth byte is never touched).
struct FrameLayout {
  std::uint8_t *pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t pixel_bytes = 3;
  bool top_down = true; // the first row in memory is the picture's top row
  bool bgr = false;
};

namespace detail {
// Pixels per destination block: offsets inside a block fit in 16 bits, and a
// block's 192 KiB stay in a core's L2 cache while it is filled and chained.
inline constexpr std::uint32_t kPlanBlockShift = 16;
inline constexpr std::uint32_t kPlanBlockPixels = 1u << kPlanBlockShift;
} // namespace detail

class CipherPlan {
public:
  // Makes the plan for width x height pixels (1 to kMaxPixels of them) on up
  // to `threads` threads. Returns nullptr when the memory cannot be had.
  [[nodiscard]] static std::unique_ptr<CipherPlan> Create(const CipherKey &key, std::uint32_t width,
                                                          std::uint32_t height,
                                                          unsigned threads) noexcept;

  // Encrypts or decrypts one frame of the plan's size in place, on up to
  // `threads` threads. Any number of calls may run at once on different
  // frames. Status::Memory when this thread's scratch cannot be had.
  [[nodiscard]] Status Encrypt(const FrameLayout &frame, unsigned threads) const noexcept;
  [[nodiscard]] Status Decrypt(const FrameLayout &frame, unsigned threads) const noexcept;

  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint32_t count() const noexcept { return count_; }
  [[nodiscard]] const CipherKey &key() const noexcept { return key_; }
  // The scratch a thread keeps for running the plan on `threads` threads.
  [[nodiscard]] std::size_t ScratchBytes(unsigned threads) const noexcept;

private:
  friend struct PlanBuilder;
  friend struct PlanRunner;

  CipherKey key_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t blocks_ = 0;       // destination blocks of kPlanBlockPixels
  std::uint32_t chunks_ = 0;       // source chunks, taken one at a time by a thread
  std::uint32_t chunk_pixels_ = 0; // a multiple of kPlanBlockPixels
  // Source order: the destination block of plain pixel j.
  std::unique_ptr<std::uint16_t[]> block_of_;
  // Staging order (block by block, plain pixels in ascending order inside
  // each): the pixel's offset inside its destination block.
  std::unique_ptr<std::uint16_t[]> offset_in_block_;
  // chunks x blocks: where chunk c's first pixel for block b is staged.
  std::unique_ptr<std::uint32_t[]> staging_start_;
  // Per block: the chain's keystream word for its first pixel, K[N + start],
  // and the XOR of the lanes of all its words (red, green, blue order).
  std::unique_ptr<std::uint32_t[]> block_word_;
  std::unique_ptr<std::uint32_t[]> block_lanes_;
};

} // namespace vantorell
