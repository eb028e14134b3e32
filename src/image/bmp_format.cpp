#include "image/bmp_format.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantorell {

namespace {

std::uint32_t LoadLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

std::uint16_t LoadLE16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::int32_t LoadLE32Signed(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::int32_t>(LoadLE32(bytes, at));
}

HeaderCheck Refuse(HeaderFault fault) noexcept {
  return {fault == HeaderFault::TooLarge ? Status::TooLarge : Status::Format, fault, {}};
}

bool RowsInImage(const PixelBuffer &pixels, std::uint32_t first_row,
                 std::uint32_t row_count) noexcept {
  return first_row <= pixels.height() && row_count <= pixels.height() - first_row;
}

} // namespace

std::string_view HeaderFaultName(HeaderFault fault) noexcept {
  switch (fault) {
  case HeaderFault::None: return "none";
  case HeaderFault::TooShort: return "too-short";
  case HeaderFault::Signature: return "signature";
  case HeaderFault::InfoHeaderSize: return "info-header-size";
  case HeaderFault::Planes: return "planes";
  case HeaderFault::BitCount: return "bit-count";
  case HeaderFault::Compression: return "compression";
  case HeaderFault::PixelOffset: return "pixel-offset";
  case HeaderFault::Dimensions: return "dimensions";
  case HeaderFault::TooLarge: return "too-large";
  case HeaderFault::Truncated: return "truncated";
  }
  return "unknown";
}

HeaderCheck BmpValidateHeader(std::span<const std::uint8_t> head,
                              std::uint64_t file_size) noexcept {
  if (head.size() < kBmpMinHeaderSize || file_size < kBmpMinHeaderSize) {
    return Refuse(HeaderFault::TooShort);
  }
  if (head[0] != 'B' || head[1] != 'M') {
    return Refuse(HeaderFault::Signature);
  }
  const std::uint64_t info_size = LoadLE32(head, 14);
  if (info_size < 40) {
    return Refuse(HeaderFault::InfoHeaderSize);
  }
  const std::uint64_t headers_end = 14 + info_size;
  if (headers_end > file_size) {
    return Refuse(HeaderFault::TooShort);
  }
  if (LoadLE16(head, 26) != 1) {
    return Refuse(HeaderFault::Planes);
  }
  if (LoadLE16(head, 28) != 24) {
    return Refuse(HeaderFault::BitCount);
  }
  if (LoadLE32(head, 30) != 0) {
    return Refuse(HeaderFault::Compression);
  }
  const std::uint64_t offset = LoadLE32(head, 10);
  if (offset < headers_end || offset > file_size) {
    return Refuse(HeaderFault::PixelOffset);
  }
  const std::int32_t width = LoadLE32Signed(head, 18);
  const std::int32_t height = LoadLE32Signed(head, 22);
  if (width <= 0 || height <= 0) {
    return Refuse(HeaderFault::Dimensions);
  }
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxPixels) {
    return Refuse(HeaderFault::TooLarge);
  }
  const auto w = static_cast<std::uint32_t>(width);
  const BmpLayout layout{w, static_cast<std::uint32_t>(height), offset, BmpRowStride(w)};
  // The last row's padding may be missing.
  const std::uint64_t needed =
      offset + (layout.height - 1) * layout.row_stride + std::uint64_t{layout.width} * 3;
  if (needed > file_size) {
    return Refuse(HeaderFault::Truncated);
  }
  return {Status::Ok, HeaderFault::None, layout};
}

bool BmpHeaderDescribes(std::span<const std::uint8_t> header, const PixelBuffer &pixels) noexcept {
  return header.size() >= kBmpMinHeaderSize &&
         LoadLE32Signed(header, 18) == static_cast<std::int32_t>(pixels.width()) &&
         LoadLE32Signed(header, 22) == static_cast<std::int32_t>(pixels.height());
}

std::array<std::uint8_t, kBmpMinHeaderSize> BmpMakeHeader(std::uint32_t width,
                                                          std::uint32_t height) noexcept {
  std::array<std::uint8_t, kBmpMinHeaderSize> h{};
  auto store = [&](std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      h[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  const std::uint64_t image_size = BmpRowStride(width) * height;
  h[0] = 'B';
  h[1] = 'M';
  store(2, kBmpMinHeaderSize + image_size, 4);
  store(10, kBmpMinHeaderSize, 4);
  store(14, 40, 4);
  store(18, width, 4);
  store(22, height, 4);
  store(26, 1, 2);
  store(28, 24, 2);
  store(34, image_size, 4);
  store(38, 2835, 4);
  store(42, 2835, 4);
  return h;
}

void BmpConvertPixels(const std::uint8_t *in, std::size_t count, std::uint8_t *out) noexcept {
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 3) {
    // Read all three first, so that `out` may be `in`.
    const std::uint8_t first = in[0];
    const std::uint8_t second = in[1];
    const std::uint8_t third = in[2];
    out[0] = third;
    out[1] = second;
    out[2] = first;
  }
}

Status BmpDecodeRows(std::span<const std::uint8_t> rows, const BmpLayout &layout,
                     PixelBuffer &pixels, std::uint32_t first_row,
                     std::uint32_t row_count) noexcept {
  if (layout.width != pixels.width() || layout.height != pixels.height() ||
      layout.row_stride != BmpRowStride(layout.width) ||
      !RowsInImage(pixels, first_row, row_count)) {
    return Status::Argument;
  }
  if (row_count == 0) {
    return Status::Ok;
  }
  const std::size_t row_bytes = std::size_t{layout.width} * 3;
  const auto stride = static_cast<std::size_t>(layout.row_stride);
  if (rows.size() < (row_count - 1) * stride + row_bytes) {
    return Status::Argument;
  }
  for (std::uint32_t i = 0; i < row_count; ++i) {
    const std::uint32_t stored = first_row + i;
    std::uint8_t *row = pixels.data() + std::size_t{layout.height - 1 - stored} * row_bytes;
    BmpConvertPixels(rows.data() + i * stride, layout.width, row);
  }
  return Status::Ok;
}

Status BmpEncodeRows(const PixelBuffer &pixels, std::span<std::uint8_t> rows,
                     std::uint32_t first_row, std::uint32_t row_count) noexcept {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  if (!RowsInImage(pixels, first_row, row_count) || rows.size() / stride < row_count) {
    return Status::Argument;
  }
  const std::size_t row_bytes = std::size_t{pixels.width()} * 3;
  for (std::uint32_t i = 0; i < row_count; ++i) {
    const std::uint32_t stored = first_row + i;
    std::uint8_t *out = rows.data() + i * stride;
    BmpConvertPixels(pixels.data() + std::size_t{pixels.height() - 1 - stored} * row_bytes,
                     pixels.width(), out);
    std::memset(out + row_bytes, 0, stride - row_bytes);
  }
  return Status::Ok;
}

Result<BmpImage> BmpDecode(std::span<const std::uint8_t> bytes, Failure *failure) {
  (void)failure; // not filled yet
  const HeaderCheck check = BmpValidateHeader(bytes, bytes.size());
  if (check.status != Status::Ok) {
    return check.status;
  }
  const BmpLayout &layout = check.layout;
  auto pixels = PixelBuffer::Allocate(layout.width, layout.height);
  if (!pixels.ok()) {
    return pixels.status();
  }
  // The last row's padding may be missing; a trailer starts behind it.
  const auto offset = static_cast<std::size_t>(layout.pixel_offset);
  const auto end =
      static_cast<std::size_t>(std::min<std::uint64_t>(layout.pixel_end(), bytes.size()));
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> trailer;
  try {
    header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    trailer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end());
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  const Status status =
      BmpDecodeRows(bytes.subspan(offset), layout, pixels.value(), 0, layout.height);
  if (status != Status::Ok) {
    return status;
  }
  return BmpImage{std::move(header), std::move(pixels).value(), std::move(trailer)};
}

Result<std::vector<std::uint8_t>> BmpEncode(std::span<const std::uint8_t> header,
                                            const PixelBuffer &pixels,
                                            std::span<const std::uint8_t> trailer) {
  if (!BmpHeaderDescribes(header, pixels)) {
    return Status::Argument;
  }
  const std::size_t rows_size =
      static_cast<std::size_t>(BmpRowStride(pixels.width()) * pixels.height());
  std::vector<std::uint8_t> out;
  try {
    out.resize(header.size() + rows_size + trailer.size());
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  std::memcpy(out.data(), header.data(), header.size());
  const Status status =
      BmpEncodeRows(pixels, std::span(out).subspan(header.size()), 0, pixels.height());
  if (status != Status::Ok) {
    return status;
  }
  if (!trailer.empty()) {
    std::memcpy(out.data() + header.size() + rows_size, trailer.data(), trailer.size());
  }
  return out;
}

} // namespace vantorell
