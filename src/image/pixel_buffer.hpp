// An image in memory: rows top to bottom, 3 bytes a pixel (red, green, blue),
// no row padding. Channel ch of pixel (x, y) is at (y * width + x) * 3 + ch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/status.hpp"
#include "platform/memory.hpp"

namespace vantorell {

// The largest pixel count: keeps every working size within 32 bits.
inline constexpr std::uint32_t kMaxPixels = (1u << 29) - 1;

class PixelBuffer {
public:
  // Returns an uninitialised buffer for width x height pixels, Status::TooLarge
  // when the count is 0 or above kMaxPixels, or Status::Memory.
  [[nodiscard]] static Result<PixelBuffer> Allocate(std::uint32_t width, std::uint32_t height);

  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint32_t pixel_count() const noexcept { return width_ * height_; }
  [[nodiscard]] std::size_t size_bytes() const noexcept { return std::size_t{pixel_count()} * 3; }
  [[nodiscard]] std::uint8_t *data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t *data() const noexcept { return data_.get(); }

  // Returns a deep copy, or Status::Memory.
  [[nodiscard]] Result<PixelBuffer> Clone() const;

private:
  PixelBuffer(std::uint32_t width, std::uint32_t height, platform::LargeBlock data)
      : width_(width), height_(height), data_(std::move(data)) {}

  std::uint32_t width_;
  std::uint32_t height_;
  platform::LargeBlock data_;
};

} // namespace vantorell
