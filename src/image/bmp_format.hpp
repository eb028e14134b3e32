// The 24-bit uncompressed BMP format over bytes in memory: header checks,
// header making, and the conversion between stored rows and pixel buffers.
// Stored rows run bottom row first, blue-green-red, each padded to a multiple
// of 4 bytes; a pixel buffer runs top row first, red-green-blue, unpadded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"
#include "platform/file.hpp"

namespace vantorell {

// The fixed headers: 14-byte file header and at least a 40-byte info header.
inline constexpr std::size_t kBmpMinHeaderSize = 54;

// The length of one stored row: 3 bytes a pixel, padded to 4 bytes.
[[nodiscard]] constexpr std::uint64_t BmpRowStride(std::uint32_t width) noexcept {
  return std::uint64_t{width} * 3 + (width & 3u);
}

// Why a header was refused, in the order the checks run.
enum class HeaderFault {
  None,
  TooShort,       // shorter than its headers
  Signature,      // not "BM"
  InfoHeaderSize, // info header under 40 bytes
  Planes,         // planes != 1
  BitCount,       // not 24 bits a pixel
  Compression,    // compressed
  PixelOffset,    // pixel array inside the headers or beyond the file
  Dimensions,     // width or height <= 0
  TooLarge,       // width x height above kMaxPixels
  Truncated,      // the file ends inside the pixel array
};

// Returns the fault's short name as used by the fixture manifest ("truncated").
[[nodiscard]] std::string_view HeaderFaultName(HeaderFault fault) noexcept;

struct BmpLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixel_offset = 0; // where the pixel array starts
  std::uint64_t row_stride = 0;   // BmpRowStride(width)

  // Where the pixel array ends, its last row padded; the trailer starts here.
  [[nodiscard]] std::uint64_t pixel_end() const noexcept {
    return pixel_offset + row_stride * height;
  }
};

// The header's fields as read and the lengths compared, so that a refusal can
// be told specifically. Fields that the check did not reach are zero.
struct HeaderFacts {
  std::array<std::uint8_t, 8> lead{}; // the file's first bytes (fewer if shorter)
  std::size_t lead_size = 0;
  std::uint64_t file_size = 0;
  std::uint64_t needed = 0; // the length the headers, or the pixel array, need
  std::uint32_t info_size = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint64_t pixel_offset = 0;
  std::uint64_t headers_end = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct HeaderCheck {
  Status status = Status::Ok;
  HeaderFault fault = HeaderFault::None;
  BmpLayout layout{};
  HeaderFacts facts{};
};

// Validates the first bytes of a file (all of them, or at least the first 54)
// against its total length. Returns the layout, or the first fault found with
// its status (Status::TooLarge for the pixel limit, else Status::Format) and
// the facts that explain it.
[[nodiscard]] HeaderCheck BmpValidateHeader(std::span<const std::uint8_t> head,
                                            std::uint64_t file_size) noexcept;

// Returns the refusal in plain words, without the file's name ("8 bits per
// pixel; only 24-bit BMP is read"); empty for a header that passed.
[[nodiscard]] std::string HeaderFaultReason(const HeaderCheck &check);

// Returns true when the header's width and height are those of `pixels`.
[[nodiscard]] bool BmpHeaderDescribes(std::span<const std::uint8_t> header,
                                      const PixelBuffer &pixels) noexcept;

// Where the rest of a trailer is read from when the image is written: `size`
// bytes of a file at `offset`, or (sequential) a stream to its end. When
// `stamp` is given, the file must still match it after the copy: a source
// rewritten while it is read fails the write.
struct BmpTail {
  platform::File file;
  std::string subject; // the source's name, for a failure
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool sequential = false;
  std::optional<platform::FileStamp> stamp{};
};

// A whole image: every byte before the pixel array, the pixels, and every
// byte behind the pixel array (an ICC profile, say). Header and trailer pass
// unchanged into the output.
struct BmpImage {
  std::vector<std::uint8_t> header;
  PixelBuffer pixels;
  std::vector<std::uint8_t> trailer{};
  // Bytes behind `trailer` that stay in their source until the image is
  // written, which copies them from there in chunks: what follows the pixels
  // can be any size, and memory holds only the pixels. Null when none.
  std::shared_ptr<const BmpTail> tail{};
};

struct ImageSize {
  std::uint32_t width;
  std::uint32_t height;
};

// Returns the 54-byte header of a classic 24-bit BMP of this size (pixels at
// byte 54, 2835 pixels a metre).
[[nodiscard]] std::array<std::uint8_t, kBmpMinHeaderSize>
BmpMakeHeader(std::uint32_t width, std::uint32_t height) noexcept;

// Converts `count` pixels between stored order (blue, green, red) and buffer
// order (red, green, blue); the conversion is its own inverse. `out` may be
// `in` itself.
void BmpConvertPixels(const std::uint8_t *in, std::size_t count, std::uint8_t *out) noexcept;

// Decodes stored rows first_row to first_row + row_count - 1 (stored row 0 is
// the file's first, the image's bottom row) into their places in `pixels`.
// `rows` starts at stored row `first_row`, rows `layout.row_stride` apart; the
// padding of the range's last row need not be there and is never read.
// Returns Status::Ok, or Status::Argument when the rows lie outside the image,
// `layout` does not describe `pixels`, or `rows` is too short.
[[nodiscard]] Status BmpDecodeRows(std::span<const std::uint8_t> rows, const BmpLayout &layout,
                                   PixelBuffer &pixels, std::uint32_t first_row,
                                   std::uint32_t row_count) noexcept;

// Encodes stored rows first_row to first_row + row_count - 1 of `pixels` into
// the first row_count * BmpRowStride(width) bytes of `rows`, padding as zeros.
// Returns Status::Ok, or Status::Argument when the rows lie outside the image
// or `rows` is too short.
[[nodiscard]] Status BmpEncodeRows(const PixelBuffer &pixels, std::span<std::uint8_t> rows,
                                   std::uint32_t first_row, std::uint32_t row_count) noexcept;

// Returns the image held in memory as BMP file bytes, or why it is refused.
// Fills `failure` (when given) with the specific reason; the subject is
// empty and no system call can fail.
[[nodiscard]] Result<BmpImage> BmpDecode(std::span<const std::uint8_t> bytes,
                                         Failure *failure = nullptr);

// Returns `header`, the pixel rows with zero padding, then `trailer`: the
// bytes that BMPWritePixels writes. Returns Status::Argument when the header
// does not describe the pixels, or Status::Memory.
[[nodiscard]] Result<std::vector<std::uint8_t>>
BmpEncode(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
          std::span<const std::uint8_t> trailer = {});

} // namespace vantorell
