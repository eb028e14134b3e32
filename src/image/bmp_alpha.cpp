/*
 * Decodes 32-bit BMP bytes held in memory into a picture of 3-byte red, green, blue pixels, with
 * alpha in a separate plane when asked for. BmpHasAlpha is the cheap test on the first 30 bytes.
 * BmpAlphaDecode does not repeat that test, so callers need it first. The decoder checks headers,
 * masks, dimensions, the alpha choice and the data length in turn, and allocates pixels only after
 * all of them pass.
 */
#include "image/bmp_alpha.hpp"

#include <cstdlib>
#include <new>
#include <string>

namespace vantorell {

namespace {

constexpr std::size_t kInfoStart = 14;
constexpr std::uint32_t kUncompressed = 0;
constexpr std::uint32_t kBitfields = 3;
constexpr std::uint32_t kAlphaBitfields = 6;

// Reads little-endian at any alignment. The caller must have checked that at + 3 lies inside `b`.
// Each byte is widened before its shift, so a top byte of 0x80 or more never shifts into a signed
// int's sign bit.
std::uint32_t Load32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

Status Refuse(Failure *failure, std::string reason) {
  return SetFailure(failure, Status::Format, {}, std::move(reason));
}

// BITFIELDS files must store blue, green, red, alpha in that byte order; the
// masks follow a 40-byte info header, or sit inside a longer one.
bool UsualMasks(std::span<const std::uint8_t> bytes, std::uint32_t info_size) {
  const std::size_t at = kInfoStart + 40;
  if (bytes.size() < at + 12 || info_size < 40) {
    return false;
  }
  // Read as little-endian, 0x00ff0000 selects a pixel's third byte, which is why the decoder takes
  // red from in[2]. The alpha mask is not compared.
  return Load32(bytes, at) == 0x00ff0000u && Load32(bytes, at + 4) == 0x0000ff00u &&
         Load32(bytes, at + 8) == 0x000000ffu;
}

} // namespace

bool BmpHasAlpha(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 30 && bytes[0] == 'B' && bytes[1] == 'M' && bytes[28] == 32 &&
         bytes[29] == 0;
}

Result<Picture> BmpAlphaDecode(std::span<const std::uint8_t> bytes, const PictureOptions &options,
                               Failure *failure) {
  if (bytes.size() < kInfoStart + 40) {
    return Refuse(failure,
                  "too short for its headers: " + std::to_string(bytes.size()) + " of 54 bytes");
  }
  const std::uint32_t info_size = Load32(bytes, kInfoStart);
  const std::uint32_t compression = Load32(bytes, 30);
  if (compression != kUncompressed &&
      !((compression == kBitfields || compression == kAlphaBitfields) &&
        UsualMasks(bytes, info_size))) {
    return Refuse(failure, "32-bit BMP with unusual colour masks; only BGRA order is read");
  }
  const auto width = static_cast<std::int32_t>(Load32(bytes, 18));
  const auto height = static_cast<std::int32_t>(Load32(bytes, 22));
  // INT32_MIN has no positive counterpart, so it must be turned away before std::abs below.
  if (width <= 0 || height == 0 || height == INT32_MIN) {
    return Refuse(failure, std::to_string(width) + " x " + std::to_string(height) +
                               " pixels: not a picture");
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(std::abs(height));
  if (std::string fault = PictureSizeFault(w, h, options); !fault.empty()) {
    return SetFailure(failure, Status::TooLarge, {}, std::move(fault));
  }
  if (options.alpha == AlphaChoice::Refuse) {
    return Refuse(failure, AlphaRefusal("32 bits per pixel: has an alpha channel"));
  }
  const std::uint64_t offset = Load32(bytes, 10);
  // Four bytes a pixel keep each row a multiple of four, so there is no row padding.
  const std::uint64_t stride = std::uint64_t{w} * 4;
  // Dividing avoids overflow in stride * h, and the offset test before it keeps the subtraction
  // from wrapping. For 2 x 2 pixels at offset 54, 70 bytes give 16 / 8 = 2 rows and pass; 69 give
  // 1 and are refused.
  if (offset < kInfoStart + info_size || offset > bytes.size() ||
      (bytes.size() - offset) / stride < h) {
    return Refuse(failure, "truncated: " + std::to_string(bytes.size()) + " of " +
                               std::to_string(offset + stride * h) + " bytes");
  }
  auto pixels = PixelBuffer::Allocate(w, h);
  if (!pixels.ok()) {
    return SetFailure(failure, pixels.status(), {});
  }
  Picture picture{ImageKind::Bmp, std::move(pixels).value()};
  const bool keep = options.alpha == AlphaChoice::Keep;
  if (keep) {
    picture.alpha.resize(std::size_t{w} * h); // bad_alloc is the caller's Status::Memory
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // A positive height stores the bottom row first.
    const std::uint32_t stored = height > 0 ? h - 1 - y : y;
    const std::uint8_t *in = bytes.data() + offset + stored * stride;
    std::uint8_t *out = picture.pixels.data() + std::size_t{y} * w * 3;
    for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      if (keep) {
        picture.alpha[std::size_t{y} * w + x] = in[3];
      }
    }
  }
  return picture;
}

} // namespace vantorell
