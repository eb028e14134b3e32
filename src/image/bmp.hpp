// 24-bit uncompressed BMP files. The pixel array begins at the header's pixel
// offset; rows are stored bottom row first, blue-green-red, and padded to a
// multiple of 4 bytes. Everything before the pixel array is kept verbatim.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "image/pixel_buffer.hpp"
#include "platform/file.hpp"

namespace vantorell {

namespace platform {
class TemporaryNames;
}

// How a file operation runs: the threads it may use for the cipher and the
// I/O (1: the caller's thread only), and where temporary names are recorded.
struct FileOptions {
  unsigned threads = 1;
  platform::TemporaryNames *temporaries = nullptr;
};

// The fixed headers: 14-byte file header and at least a 40-byte info header.
inline constexpr std::size_t kBmpMinHeaderSize = 54;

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
  std::uint64_t row_stride = 0;   // stored row: 3 * width + (width & 3)
};

struct HeaderCheck {
  Status status = Status::Ok;
  HeaderFault fault = HeaderFault::None;
  BmpLayout layout{};
};

// Validates the first bytes of a file (all of them, or at least the first 54)
// against its total length. Returns the layout, or the first fault found with
// its status (Status::TooLarge for the pixel limit, else Status::Format).
[[nodiscard]] HeaderCheck BmpValidateHeader(std::span<const std::uint8_t> head,
                                            std::uint64_t file_size) noexcept;

// A whole image: every byte before the pixel array, and the pixels.
struct BmpImage {
  std::vector<std::uint8_t> header;
  PixelBuffer pixels;
};

struct ImageSize {
  std::uint32_t width;
  std::uint32_t height;
};

// Returns the 54-byte header of a classic 24-bit BMP of this size (pixels at
// byte 54, 2835 pixels a metre).
[[nodiscard]] std::array<std::uint8_t, kBmpMinHeaderSize>
BmpMakeHeader(std::uint32_t width, std::uint32_t height) noexcept;

// Returns the width and height of a valid BMP file, or why it is refused.
[[nodiscard]] Result<ImageSize> BMPReadSize(const char *path);

// Returns the header bytes and pixels of a BMP file, or why it is refused.
// Fills `failure` (when given) with the subject, the specific reason and the
// system error.
[[nodiscard]] Result<BmpImage> BMPReadPixels(const char *path, Failure *failure = nullptr);

// Returns the image held in memory as BMP file bytes, or why it is refused.
[[nodiscard]] Result<BmpImage> BmpDecode(std::span<const std::uint8_t> bytes,
                                         Failure *failure = nullptr);

// Writes `header` followed by the pixel rows, padding as zeros, replacing
// `destination` atomically. The header's width and height must match the
// pixels. Returns Status::Ok, Status::Argument on a mismatch, or
// Status::Destination.
[[nodiscard]] Status BMPWritePixels(std::span<const std::uint8_t> header, const char *destination,
                                    const PixelBuffer &pixels, const FileOptions &options = {},
                                    Failure *failure = nullptr);

// Returns the bytes of the file BMPWritePixels would write, or Status::Argument
// or Status::Memory.
[[nodiscard]] Result<std::vector<std::uint8_t>> BmpEncode(std::span<const std::uint8_t> header,
                                                          const PixelBuffer &pixels);

// A source whose header has been read and checked against its length, for
// callers that read the pixels as a second step.
class BmpSource {
public:
  // Returns the opened, validated source, or why it is refused.
  [[nodiscard]] static Result<BmpSource> Open(const char *path);

  [[nodiscard]] const BmpLayout &layout() const noexcept { return layout_; }

  // Returns the image, Status::Format when the file has come up short since
  // it was opened, Status::Source on a read error, or Status::Memory.
  [[nodiscard]] Result<BmpImage> Read() &&;

private:
  BmpSource(platform::File file, std::uint64_t size, BmpLayout layout) noexcept
      : file_(std::move(file)), size_(size), layout_(layout) {}

  platform::File file_;
  std::uint64_t size_; // the file's length when it was checked
  BmpLayout layout_;
  std::array<std::uint8_t, kBmpMinHeaderSize> head_{}; // as validated
};

} // namespace vantorell
