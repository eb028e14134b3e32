/*
 * Checks BMP headers, explains refusals, and converts between the file's padded bottom-up rows and
 * a packed pixel buffer that starts with the top row. Decoding goes through the validator first:
 * the layout it returns sizes the allocation and locates the rows, and the facts it gathers feed
 * the refusal text. Encoding takes a ready header, checks it against the pixels, and lays down
 * header, rows and trailer in that order. The row functions work on a range of rows, so a caller
 * can process an image in bands. No state is kept between calls.
 */
#include "image/bmp_format.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantorell {

namespace {

// Does no bounds check: the caller ensures that at + 3 is inside the span. The bytes are widened
// to unsigned before shifting, since a promoted int shifted by 24 could reach the sign bit. The
// bytes 28 00 00 00 (hex) give 40.
std::uint32_t LoadLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

std::uint16_t LoadLE16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Reinterprets the same 32 bits as two's complement, so FF FF FF FF gives -1. Width and height are
// read this way so that a negative value is seen as such, not as a huge size.
std::int32_t LoadLE32Signed(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::int32_t>(LoadLE32(bytes, at));
}

// The layout stays empty in a refusal; the facts hold what was read up to the failing check.
HeaderCheck Refuse(HeaderFault fault, const HeaderFacts &facts) noexcept {
  return {fault == HeaderFault::TooLarge ? Status::TooLarge : Status::Format, fault, {}, facts};
}

// Names the formats that people rename to .bmp by their first bytes.
std::string_view ForeignFormat(const HeaderFacts &facts) noexcept {
  const std::string_view lead(reinterpret_cast<const char *>(facts.lead.data()), facts.lead_size);
  if (lead.starts_with("\x89PNG\r\n\x1a\n")) {
    return "a PNG file";
  }
  if (lead.starts_with("\xff\xd8\xff")) {
    return "a JPEG file";
  }
  if (lead.starts_with("GIF87a") || lead.starts_with("GIF89a")) {
    return "a GIF file";
  }
  // The explicit length 4 keeps the NUL inside the view. Built from the bare literal, "MM\0*"
  // would end at "MM" and match any file starting with those two letters.
  if (lead.starts_with(std::string_view("II*\0", 4)) ||
      lead.starts_with(std::string_view("MM\0*", 4))) {
    return "a TIFF file";
  }
  return {};
}

std::string CompressionName(std::uint32_t compression) {
  switch (compression) {
  case 1: return "RLE8";
  case 2: return "RLE4";
  case 3: return "BITFIELDS";
  case 4: return "JPEG";
  case 5: return "PNG";
  case 6: return "ALPHABITFIELDS";
  }
  return std::to_string(compression);
}

// Subtracts instead of adding, because first_row + row_count can wrap: 4294967295 + 2 becomes 1 in
// 32 bits. The first test keeps the subtraction from going below zero. An empty range at first_row
// == height is accepted.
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

// `head` may be just the start of the file, while file_size is the length of the whole. The order
// of checks matters: each refusal returns the facts gathered so far, and HeaderFaultReason reads
// the ones its fault depends on, so a fact must be stored before the check that reports it.
HeaderCheck BmpValidateHeader(std::span<const std::uint8_t> head,
                              std::uint64_t file_size) noexcept {
  HeaderFacts facts;
  facts.lead_size = std::min(head.size(), facts.lead.size());
  std::copy_n(head.begin(), facts.lead_size, facts.lead.begin());
  facts.file_size = file_size;
  facts.needed = kBmpMinHeaderSize;
  // Both sizes count: head.size() protects the fixed-offset reads below, and file_size is what the
  // offsets are later compared with.
  if (head.size() < kBmpMinHeaderSize || file_size < kBmpMinHeaderSize) {
    return Refuse(HeaderFault::TooShort, facts);
  }
  if (head[0] != 'B' || head[1] != 'M') {
    return Refuse(HeaderFault::Signature, facts);
  }
  facts.info_size = LoadLE32(head, 14);
  if (facts.info_size < 40) {
    return Refuse(HeaderFault::InfoHeaderSize, facts);
  }
  // Widened to 64 bits before the comparison. An info_size of 4294967295 would wrap to 13 in 32
  // bits and pass as a tiny header.
  facts.headers_end = 14 + std::uint64_t{facts.info_size};
  if (facts.headers_end > file_size) {
    facts.needed = facts.headers_end;
    return Refuse(HeaderFault::TooShort, facts);
  }
  facts.planes = LoadLE16(head, 26);
  if (facts.planes != 1) {
    return Refuse(HeaderFault::Planes, facts);
  }
  facts.bit_count = LoadLE16(head, 28);
  if (facts.bit_count != 24) {
    return Refuse(HeaderFault::BitCount, facts);
  }
  facts.compression = LoadLE32(head, 30);
  if (facts.compression != 0) {
    return Refuse(HeaderFault::Compression, facts);
  }
  facts.pixel_offset = LoadLE32(head, 10);
  // A gap between the headers and the pixels is allowed. An offset equal to file_size passes here
  // but is refused below as truncated, since at least one pixel is needed.
  if (facts.pixel_offset < facts.headers_end || facts.pixel_offset > file_size) {
    return Refuse(HeaderFault::PixelOffset, facts);
  }
  facts.width = LoadLE32Signed(head, 18);
  facts.height = LoadLE32Signed(head, 22);
  // Must come before the casts to unsigned, which would turn a negative size into an enormous one.
  if (facts.width <= 0 || facts.height <= 0) {
    return Refuse(HeaderFault::Dimensions, facts);
  }
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (std::uint64_t(facts.width) * std::uint64_t(facts.height) > kMaxPixels) {
    return Refuse(HeaderFault::TooLarge, facts);
  }
  const auto w = static_cast<std::uint32_t>(facts.width);
  const BmpLayout layout{w, static_cast<std::uint32_t>(facts.height), facts.pixel_offset,
                         BmpRowStride(w)};
  // The last row's padding may be missing.
  facts.needed = facts.pixel_offset + (layout.height - 1) * layout.row_stride +
                 std::uint64_t{layout.width} * 3;
  // For width 3, height 2, offset 54 and a stride of 12, needed is 54 + 12 + 9 = 75: a file of 75
  // bytes passes and one of 74 is truncated.
  if (facts.needed > file_size) {
    return Refuse(HeaderFault::Truncated, facts);
  }
  return {Status::Ok, HeaderFault::None, layout, facts};
}

std::string HeaderFaultReason(const HeaderCheck &check) {
  const HeaderFacts &f = check.facts;
  const auto n = [](auto value) { return std::to_string(value); };
  switch (check.fault) {
  case HeaderFault::None: return {};
  case HeaderFault::TooShort:
    if (f.file_size == 0) {
      return "an empty file";
    }
    // The needed size is the minimum header, or the declared headers when those are longer: an
    // information header of 108 bytes in a 100-byte file reads "100 of 122 bytes".
    return "too short for its headers: " + n(f.file_size) + " of " + n(f.needed) + " bytes";
  case HeaderFault::Signature:
    if (const std::string_view name = ForeignFormat(f); !name.empty()) {
      return std::string(name);
    }
    return "not a BMP file (no 'BM' signature)";
  case HeaderFault::InfoHeaderSize:
    return "information header of " + n(f.info_size) + " bytes; only 40 bytes or more are read";
  case HeaderFault::Planes: return n(f.planes) + " colour planes; a BMP has exactly 1";
  case HeaderFault::BitCount: return n(f.bit_count) + " bits per pixel; only 24-bit BMP is read";
  case HeaderFault::Compression:
    return "compressed (" + CompressionName(f.compression) + "); only uncompressed BMP is read";
  case HeaderFault::PixelOffset:
    // One fault covers two causes, so the validator's first comparison is repeated to tell them
    // apart.
    if (f.pixel_offset < f.headers_end) {
      return "pixel offset " + n(f.pixel_offset) + " lies inside the headers (" + n(f.headers_end) +
             " bytes)";
    }
    return "pixel offset " + n(f.pixel_offset) + " lies beyond the end of the file (" +
           n(f.file_size) + " bytes)";
  case HeaderFault::Dimensions:
    // The tests run from zero to negative width, so that what remains can only be a negative
    // height. A size of -5 x 0 is reported as empty.
    if (f.width == 0 || f.height == 0) {
      return n(f.width) + " x " + n(f.height) + " pixels: the image is empty";
    }
    if (f.width < 0) {
      return "negative width (" + n(f.width) + ")";
    }
    return "top-down (negative height) BMP is not read";
  case HeaderFault::TooLarge:
    return n(f.width) + " x " + n(f.height) + " pixels; at most " + n(kMaxPixels) + " are read";
  case HeaderFault::Truncated:
    return "truncated: " + n(f.file_size) + " of " + n(f.needed) + " bytes";
  }
  return "unknown fault";
}

// The size test comes first and guards the two reads. A header with height -10 doesn't describe a
// buffer of height 10. Other fields are not compared.
bool BmpHeaderDescribes(std::span<const std::uint8_t> header, const PixelBuffer &pixels) noexcept {
  return header.size() >= kBmpMinHeaderSize &&
         LoadLE32Signed(header, 18) == static_cast<std::int32_t>(pixels.width()) &&
         LoadLE32Signed(header, 22) == static_cast<std::int32_t>(pixels.height());
}

std::array<std::uint8_t, kBmpMinHeaderSize> BmpMakeHeader(std::uint32_t width,
                                                          std::uint32_t height) noexcept {
  // Fields not stored below stay zero, among them the compression field at 30, which
  // BmpValidateHeader requires to be 0.
  std::array<std::uint8_t, kBmpMinHeaderSize> h{};
  // Writes the low `bytes` bytes of value, lowest first, the order LoadLE32 and LoadLE16 read.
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

// Swaps the first and third byte of each pixel, so 10 20 30 becomes 30 20 10. The swap undoes
// itself, which is why decoding and encoding share it. Row padding is left to the callers.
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

// `rows` starts at stored row first_row, not at the start of the pixel data. Rows are counted in
// file order, bottom row first.
Status BmpDecodeRows(std::span<const std::uint8_t> rows, const BmpLayout &layout,
                     PixelBuffer &pixels, std::uint32_t first_row,
                     std::uint32_t row_count) noexcept {
  // The loop places rows by the layout's sizes, so a layout that disagrees with the buffer would
  // write outside it.
  if (layout.width != pixels.width() || layout.height != pixels.height() ||
      layout.row_stride != BmpRowStride(layout.width) ||
      !RowsInImage(pixels, first_row, row_count)) {
    return Status::Argument;
  }
  // Must precede the size check, where row_count - 1 would wrap for 0.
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
    // Flips the order: with height 10, stored row 0 goes to buffer row 9 and stored row 5 to row
    // 4. Separate row ranges therefore write separate parts of the buffer.
    std::uint8_t *row = pixels.data() + std::size_t{layout.height - 1 - stored} * row_bytes;
    BmpConvertPixels(rows.data() + i * stride, layout.width, row);
  }
  return Status::Ok;
}

Status BmpEncodeRows(const PixelBuffer &pixels, std::span<std::uint8_t> rows,
                     std::uint32_t first_row, std::uint32_t row_count) noexcept {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  // Unlike decoding, this needs a full stride for the last row too, because its padding is
  // written. Dividing avoids a product that could overflow: 35 bytes at stride 12 hold 2 rows.
  if (!RowsInImage(pixels, first_row, row_count) || rows.size() / stride < row_count) {
    return Status::Argument;
  }
  const std::size_t row_bytes = std::size_t{pixels.width()} * 3;
  for (std::uint32_t i = 0; i < row_count; ++i) {
    const std::uint32_t stored = first_row + i;
    std::uint8_t *out = rows.data() + i * stride;
    BmpConvertPixels(pixels.data() + std::size_t{pixels.height() - 1 - stored} * row_bytes,
                     pixels.width(), out);
    // Clears the padding so that old contents of `rows` don't reach the output. Width 3 has 9
    // pixel bytes and 3 of padding; width 4 has none.
    std::memset(out + row_bytes, 0, stride - row_bytes);
  }
  return Status::Ok;
}

Result<BmpImage> BmpDecode(std::span<const std::uint8_t> bytes, Failure *failure) {
  const HeaderCheck check = BmpValidateHeader(bytes, bytes.size());
  if (check.status != Status::Ok) {
    return SetFailure(failure, check.status, {}, HeaderFaultReason(check));
  }
  const BmpLayout &layout = check.layout;
  auto pixels = PixelBuffer::Allocate(layout.width, layout.height);
  if (!pixels.ok()) {
    return SetFailure(failure, pixels.status(), {}, {});
  }
  // The last row's padding may be missing; a trailer starts behind it.
  const auto offset = static_cast<std::size_t>(layout.pixel_offset);
  // Capped because the padded rows may end past the data: in the 75-byte example they would end at
  // 78, so the trailer starts at 75 and is empty.
  const auto end =
      static_cast<std::size_t>(std::min<std::uint64_t>(layout.pixel_end(), bytes.size()));
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> trailer;
  try {
    // Takes everything before the pixels, including any gap after the information header, so that
    // encoding can put it back unchanged.
    header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    trailer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end());
  } catch (const std::bad_alloc &) {
    return SetFailure(failure, Status::Memory, {}, {});
  }
  const Status status =
      BmpDecodeRows(bytes.subspan(offset), layout, pixels.value(), 0, layout.height);
  if (status != Status::Ok) {
    return status;
  }
  return BmpImage{std::move(header), std::move(pixels).value(), std::move(trailer)};
}

// Rows are placed directly after the header's bytes, which fits a header from BmpDecode, as that
// ends at the pixel offset. The last row gets its full padding, so a 75-byte source as above is
// encoded as 78 bytes.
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
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!trailer.empty()) {
    std::memcpy(out.data() + header.size() + rows_size, trailer.data(), trailer.size());
  }
  return out;
}

} // namespace vantorell
