// JPEG files as a source, through libjpeg-turbo: the decoded pixels are the
// picture (EXIF orientation is not applied). JPEG is never written: its loss
// would destroy the pixels the cipher needs.
#pragma once

#include <cstdint>
#include <span>

#include "common/status.hpp"
#include "image/picture.hpp"

namespace vantorell {

// False in builds without libjpeg-turbo: JPEG files are then refused.
[[nodiscard]] bool JpegSupported() noexcept;

// Returns the picture of a JPEG file held in memory, grey read as RGB. CMYK
// and YCCK are refused with the conversion to make. The size is checked
// from the header before anything is allocated: beyond kMaxPixels or
// options.max_pixels is Status::TooLarge, and a file far too short for the
// pixels it claims is refused as truncated. Warnings of the decoder (a
// corrupt or truncated stream) refuse the file.
[[nodiscard]] Result<Picture> JpegDecode(std::span<const std::uint8_t> bytes,
                                         const PictureOptions &options, Failure *failure);

} // namespace vantorell
