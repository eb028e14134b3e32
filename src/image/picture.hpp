// Pictures of every format the API reads, decoded into the cipher's pixel
// buffer, and what a decoder needs to know beside the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell {

// What a file's first bytes say it is. The first three are read; the others
// are named so that the refusal can say what the file is.
enum class ImageKind { Bmp, Png, Jpeg, WebP, Gif, Tiff, Heic, Empty, Unknown };

// What to do with a picture's alpha channel: refuse the picture, read the
// colour only, or keep the alpha beside the colour (never ciphered).
enum class AlphaChoice { Refuse, Drop, Keep };

struct PictureOptions {
  std::uint64_t max_pixels = 0; // 0: the format's limit
  bool reduce_depth = false;    // 16-bit samples to 8, else refused
  AlphaChoice alpha = AlphaChoice::Refuse;
};

struct Picture {
  ImageKind kind = ImageKind::Bmp;
  PixelBuffer pixels;
  // One byte a pixel, in the pixels' order, when the alpha is kept; else empty.
  std::vector<std::uint8_t> alpha{};
  // A PNG's colour and size chunks (iCCP, sRGB, gAMA, cHRM, pHYs), each as
  // its whole chunk bytes, written back unchanged into a PNG.
  std::vector<std::uint8_t> png_chunks{};
};

// Returns what `head` (a file's first 16 bytes, or all of a shorter one)
// says the file is.
[[nodiscard]] ImageKind SniffImage(std::span<const std::uint8_t> head) noexcept;

// "BMP", "PNG", "JPEG", "WebP", ...
[[nodiscard]] const char *ImageKindName(ImageKind kind) noexcept;

// The refusal of a file that is not read, without its name: "a WebP file;
// Vantorell reads BMP, PNG and JPEG", "not an image (...)".
[[nodiscard]] std::string UnreadKindReason(ImageKind kind);

// True when this build reads (and for PNG writes) the format.
[[nodiscard]] bool KindSupported(ImageKind kind) noexcept;

// "this build reads BMP only" and the like, for a format the build lacks.
[[nodiscard]] std::string UnsupportedKindReason(ImageKind kind);

// Decodes a whole file held in memory, by its first bytes. Fills `failure`
// with the specific reason (no subject) and returns its status.
[[nodiscard]] Result<Picture> PictureDecode(std::span<const std::uint8_t> bytes,
                                            const PictureOptions &options, Failure *failure);

// The alpha refusal's reason, naming both ways on.
[[nodiscard]] std::string AlphaRefusal(const char *what);

// The refusal of a pixel count beyond kMaxPixels or options.max_pixels, or ""
// when the picture fits.
[[nodiscard]] std::string PictureSizeFault(std::uint64_t width, std::uint64_t height,
                                           const PictureOptions &options);

} // namespace vantorell
