#include "image/pixel_buffer.hpp"

#include <cstring>
#include <new>

namespace vantorell {

Result<PixelBuffer> PixelBuffer::Allocate(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count == 0 || count > kMaxPixels) {
    return Status::TooLarge;
  }
  // Not value-initialised: the reader overwrites every byte.
  // count * 3 < 1.5 GiB fits a 32-bit size_t.
  platform::LargeBlock data = platform::AllocateLarge(static_cast<std::size_t>(count * 3));
  if (!data) {
    return Status::Memory;
  }
  return PixelBuffer(width, height, std::move(data));
}

Result<PixelBuffer> PixelBuffer::Clone() const {
  auto copy = Allocate(width_, height_);
  if (copy.ok()) {
    std::memcpy(copy->data(), data(), size_bytes());
  }
  return copy;
}

} // namespace vantorell
