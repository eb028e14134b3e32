// 32-bit BMP files, whose fourth byte a pixel is alpha: read only when the
// caller says what to do with the alpha. The cipher's own route stays 24-bit.
#pragma once

#include <cstdint>
#include <span>

#include "common/status.hpp"
#include "image/picture.hpp"

namespace vantorell {

// True when `bytes` begin a BMP with 32 bits a pixel.
[[nodiscard]] bool BmpHasAlpha(std::span<const std::uint8_t> bytes) noexcept;

// Decodes an uncompressed (or BITFIELDS with the usual masks) 32-bit BMP.
// Its alpha is refused, dropped or kept as options.alpha says.
[[nodiscard]] Result<Picture> BmpAlphaDecode(std::span<const std::uint8_t> bytes,
                                             const PictureOptions &options, Failure *failure);

} // namespace vantorell
