// PNG files for the command line: 8-bit RGB in and out, through libspng. The
// pixels land in the same PixelBuffer as a BMP's, so the cipher is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell::cli {

// False in builds without libspng (cross builds): PNG files are then refused.
[[nodiscard]] bool PngSupported() noexcept;

// Returns true when `bytes` begin with the PNG signature.
[[nodiscard]] bool PngSignature(std::span<const std::uint8_t> bytes) noexcept;

struct PngImage {
  PixelBuffer pixels;
  // The colour and size chunks (iCCP, sRGB, gAMA, cHRM, pHYs), each as its
  // whole chunk bytes (length, type, data, CRC), written back unchanged.
  std::vector<std::uint8_t> kept_chunks;
};

// Returns the image of a PNG file held in memory: 8-bit RGB, with palette and
// grey images expanded to RGB. Alpha and 16-bit samples are refused with
// Status::Format and a reason ("has an alpha channel; only RGB is read");
// so are transparency in tRNS, corrupt files (CRCs are checked) and truncated
// ones. More than kMaxPixels pixels, or than `max_pixels` when it is not 0,
// give Status::TooLarge before anything is allocated. A grey image's iCCP profile does not describe
// RGB and is dropped.
[[nodiscard]] Result<PngImage> PngDecode(std::span<const std::uint8_t> bytes, Failure *failure,
                                         std::uint64_t max_pixels = 0);

// Returns the bytes of an 8-bit RGB PNG file of the image, its kept chunks
// included right after IHDR, or Status::Argument when `kept_chunks` is not a
// run of whole chunks. Noise-like pixels (cipher images) are stored
// uncompressed, since deflate cannot shrink them; others use zlib's fastest
// level.
[[nodiscard]] Result<std::vector<std::uint8_t>> PngEncode(const PngImage &image, Failure *failure);

// The same file, handed to `write` piece by piece as it is encoded rather than
// held: a cipher image is stored, so its file is as large as its pixels.
// Returns Status::Ok, the first failure of `write`, or the encoder's.
[[nodiscard]] Status PngEncodeTo(const PngImage &image,
                                 const std::function<Status(std::span<const std::uint8_t>)> &write,
                                 Failure *failure);

} // namespace vantorell::cli
