/*
 * Reads and writes uncompressed 24-bit BMP images, from files or from memory. For reading,
 * BmpValidateHeader turns the leading bytes into a layout, and ReadBody then fills the header and
 * pixels through an FdReader or a SpanReader. For writing, BMPWritePixels and BmpEncode each hand
 * WriteBody a sink that takes the finished bytes. The file's bottom-up rows and blue-first pixels
 * are converted only in ReadBody and WriteBody, so a PixelBuffer holds top-down red, green, blue.
 * ReadBody does not check the layout again, so validation has to come first.
 */
#include "image/bmp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace vantorell {

namespace {

// I/O moves through buffers of this size: big enough for one system call per
// megabyte, small next to any real image.
constexpr std::size_t kIoChunk = std::size_t{1} << 20;

// Small files get a buffer of their own size, never below a few pixels' worth.
std::size_t ChunkFor(std::uint64_t bytes) noexcept {
  // WriteBody relies on the lower bound: its buffer must hold at least one 3-byte pixel, and up to
  // 3 bytes of padding, after a flush.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, 64, kIoChunk));
}

std::uint32_t LoadLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  // Built byte by byte, so neither the host's byte order nor alignment matters: 78 56 34 12 gives
  // 0x12345678. The caller must make sure that four bytes exist at `at`.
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
  // The layout is left zeroed, so callers must look at the status before using it.
  return {fault == HeaderFault::TooLarge ? Status::TooLarge : Status::Format, fault, {}};
}

// File order is blue, green, red; memory order is red, green, blue.
void SwapRedBlue(std::uint8_t *pixels, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i, pixels += 3) {
    std::swap(pixels[0], pixels[2]);
  }
}

void CopySwapped(std::uint8_t *out, const std::uint8_t *in, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

// Reads from a file through one buffer; large reads go straight to their place.
class FdReader {
public:
  // Borrows both the file and the buffer, which must outlive the reader.
  FdReader(const platform::File &file, std::uint8_t *buffer, std::size_t capacity) noexcept
      : file_(file), buffer_(buffer), capacity_(capacity) {}

  Status ReadExact(std::uint8_t *out, std::size_t size) {
    // Bytes left over from the last refill come first in file order, so they are handed out before
    // the file is read again.
    const std::size_t cached = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, cached);
    begin_ += cached;
    out += cached;
    size -= cached;
    if (size == 0) {
      return Status::Ok;
    }
    // The buffer is used up at this point, so reading past it directly keeps the order of the
    // bytes. A short count means that the file ended early.
    if (size >= capacity_) {
      auto got = file_.ReadUpTo(out, size);
      if (!got.ok()) {
        return got.status();
      }
      return got.value() == size ? Status::Ok : Status::Format;
    }
    // Asks for a full buffer, though less may come near the end of the file; only fewer than
    // `size` bytes is a failure. With 4 bytes cached and 10 wanted, 4 are copied above and 6 from
    // the refill, leaving begin_ at 6.
    auto got = file_.ReadUpTo(buffer_, capacity_);
    if (!got.ok()) {
      return got.status();
    }
    begin_ = 0;
    end_ = got.value();
    if (end_ < size) {
      return Status::Format;
    }
    std::memcpy(out, buffer_, size);
    begin_ = size;
    return Status::Ok;
  }

  Status Skip(std::size_t size) {
    std::uint8_t sink[4];
    return ReadExact(sink, size); // only row padding is skipped: 3 bytes at most
  }

private:
  const platform::File &file_;
  std::uint8_t *buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Offers the same ReadExact and Skip as FdReader, so ReadBody can work on either. The view shrinks
// from the front as bytes are taken, and a request for too many leaves it unchanged.
class SpanReader {
public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  Status ReadExact(std::uint8_t *out, std::size_t size) noexcept {
    if (bytes_.size() < size) {
      return Status::Format;
    }
    std::memcpy(out, bytes_.data(), size);
    bytes_ = bytes_.subspan(size);
    return Status::Ok;
  }

  Status Skip(std::size_t size) noexcept {
    if (bytes_.size() < size) {
      return Status::Format;
    }
    bytes_ = bytes_.subspan(size);
    return Status::Ok;
  }

private:
  std::span<const std::uint8_t> bytes_;
};

// Reads what follows the first 54 header bytes: the rest of the header, then
// the rows. The last row's padding may be missing.
template <class Reader>
Result<BmpImage> ReadBody(std::span<const std::uint8_t> head, const BmpLayout &layout,
                          Reader &reader) {
  // The validated offset is at least 54 (14 + 40), so the subtraction of kBmpMinHeaderSize below
  // cannot wrap. Any gap between the headers and the pixels is kept as part of the header.
  std::vector<std::uint8_t> header;
  try {
    header.resize(static_cast<std::size_t>(layout.pixel_offset));
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  auto pixels = PixelBuffer::Allocate(layout.width, layout.height);
  if (!pixels.ok()) {
    return pixels.status();
  }
  std::memcpy(header.data(), head.data(), kBmpMinHeaderSize);
  Status status =
      reader.ReadExact(header.data() + kBmpMinHeaderSize, header.size() - kBmpMinHeaderSize);
  const std::size_t row_bytes = std::size_t{layout.width} * 3;
  // Rows are padded to a multiple of 4 bytes. As 3w + w = 4w, w mod 4 is the padding: width 5
  // gives 15 + 1 = 16.
  const std::size_t padding = layout.width & 3u;
  for (std::uint32_t stored = 0; status == Status::Ok && stored < layout.height; ++stored) {
    // The bottom row is stored first: with height 3, stored row 0 goes to row 2 in memory.
    std::uint8_t *row = pixels->data() + std::size_t{layout.height - 1 - stored} * row_bytes;
    status = reader.ReadExact(row, row_bytes);
    if (status == Status::Ok) {
      SwapRedBlue(row, layout.width);
      if (stored + 1 < layout.height) {
        status = reader.Skip(padding);
      }
    }
  }
  if (status != Status::Ok) {
    return status;
  }
  return BmpImage{std::move(header), std::move(pixels).value()};
}

// Emits the file's bytes through `sink`, in chunks of at most kIoChunk.
template <class Sink>
Status WriteBody(std::span<const std::uint8_t> header, const PixelBuffer &pixels, Sink &&sink) {
  // The size test comes first because the loads reach byte 25. Refusing a header of other
  // dimensions keeps the output from describing rows it does not contain.
  if (header.size() < kBmpMinHeaderSize ||
      LoadLE32Signed(header, 18) != static_cast<std::int32_t>(pixels.width()) ||
      LoadLE32Signed(header, 22) != static_cast<std::int32_t>(pixels.height())) {
    return Status::Argument;
  }
  const std::size_t width = pixels.width();
  const std::size_t padding = width & 3u;
  const std::size_t chunk = ChunkFor(std::uint64_t{width * 3 + padding} * pixels.height());
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[chunk]);
  if (!buffer) {
    return Status::Memory;
  }
  Status status = sink(header.data(), header.size());
  std::size_t used = 0;
  // After a failed write `status` keeps the first error and nothing more is sent. `used` is reset
  // all the same, so the row loop still finds room and comes to its end.
  auto flush = [&] {
    if (status == Status::Ok && used > 0) {
      status = sink(buffer.get(), used);
    }
    used = 0;
  };
  for (std::uint32_t stored = 0; status == Status::Ok && stored < pixels.height(); ++stored) {
    const std::uint8_t *row = pixels.data() + std::size_t{pixels.height() - 1 - stored} * width * 3;
    for (std::size_t done = 0; done < width;) {
      // With room for at least one pixel, `count` is never 0 and the loop advances. A row longer
      // than the buffer is split between pixels, never inside one.
      if (chunk - used < 3) {
        flush();
      }
      const std::size_t count = std::min(width - done, (chunk - used) / 3);
      CopySwapped(buffer.get() + used, row + done * 3, count);
      used += count * 3;
      done += count;
    }
    if (chunk - used < padding) {
      flush();
    }
    // The last row is padded too, although ReadBody accepts a file without that padding.
    std::memset(buffer.get() + used, 0, padding);
    used += padding;
  }
  flush();
  return status;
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
  // This must come before the loads below, which reach byte 33 of the head.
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
  // Held in 64 bits, so an info size near 2^32 cannot wrap and pass the test.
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
  // Top-down files, which BMP marks with a negative height, are refused here as well.
  if (width <= 0 || height <= 0) {
    return Refuse(HeaderFault::Dimensions);
  }
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxPixels) {
    return Refuse(HeaderFault::TooLarge);
  }
  BmpLayout layout{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), offset,
                   0};
  layout.row_stride = std::uint64_t{layout.width} * 3 + (layout.width & 3u);
  // The last row's padding may be missing.
  const std::uint64_t needed =
      offset + (layout.height - 1) * layout.row_stride + std::uint64_t{layout.width} * 3;
  if (needed > file_size) {
    return Refuse(HeaderFault::Truncated);
  }
  return {Status::Ok, HeaderFault::None, layout};
}

std::array<std::uint8_t, kBmpMinHeaderSize> BmpMakeHeader(std::uint32_t width,
                                                          std::uint32_t height) noexcept {
  // Starts zeroed, so fields not stored below, such as the compression at 30, stay 0.
  std::array<std::uint8_t, kBmpMinHeaderSize> h{};
  auto store = [&](std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      h[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  // A 2 x 2 image has rows of 6 + 2 bytes, so 16 bytes of pixels and a file size of 70.
  const std::uint64_t image_size = (std::uint64_t{width} * 3 + (width & 3u)) * height;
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

Result<BmpSource> BmpSource::Open(const char *path) {
  auto opened = platform::OpenSource(path);
  if (!opened.ok()) {
    return opened.status();
  }
  std::array<std::uint8_t, kBmpMinHeaderSize> head{};
  auto got = opened->file.ReadUpTo(head.data(), head.size());
  if (!got.ok()) {
    return got.status();
  }
  // Only the bytes actually read are passed on, so a shorter file is refused as too short instead
  // of being judged on the zeros in `head`.
  const HeaderCheck check = BmpValidateHeader(std::span(head.data(), got.value()), opened->size);
  if (check.status != Status::Ok) {
    return check.status;
  }
  BmpSource source(std::move(opened->file), opened->size, check.layout);
  // Kept because the file has already been read past these bytes; Read hands them to ReadBody,
  // which goes on from there.
  source.head_ = head;
  return source;
}

// Callable only on an rvalue, since reading uses up the file's position. Open has checked that the
// size is at least kBmpMinHeaderSize, so the subtraction cannot wrap.
Result<BmpImage> BmpSource::Read() && {
  const std::size_t capacity = ChunkFor(size_ - kBmpMinHeaderSize);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
  if (!buffer) {
    return Status::Memory;
  }
  FdReader reader(file_, buffer.get(), capacity);
  return ReadBody(head_, layout_, reader);
}

// Costs one small read, as Open stops after the header. The pixels are not read, but a file too
// short to hold them is still refused.
Result<ImageSize> BMPReadSize(const char *path) {
  auto source = BmpSource::Open(path);
  if (!source.ok()) {
    return source.status();
  }
  return ImageSize{source->layout().width, source->layout().height};
}

Result<BmpImage> BMPReadPixels(const char *path, Failure *failure) {
  (void)failure; // not filled yet
  auto source = BmpSource::Open(path);
  if (!source.ok()) {
    return source.status();
  }
  return std::move(source).value().Read();
}

Result<BmpImage> BmpDecode(std::span<const std::uint8_t> bytes, Failure *failure) {
  (void)failure; // not filled yet
  const HeaderCheck check = BmpValidateHeader(bytes, bytes.size());
  if (check.status != Status::Ok) {
    return check.status;
  }
  // Both this and first() need at least kBmpMinHeaderSize bytes, which the check above has
  // established.
  SpanReader reader(bytes.subspan(kBmpMinHeaderSize));
  return ReadBody(bytes.first(kBmpMinHeaderSize), check.layout, reader);
}

Status BMPWritePixels(std::span<const std::uint8_t> header, const char *destination,
                      const PixelBuffer &pixels, const FileOptions &options, Failure *failure) {
  (void)failure; // not filled yet
  platform::ReplaceOptions replace;
  replace.temporaries = options.temporaries;
  auto replacement = platform::Replacement::Create(destination, replace);
  if (!replacement.ok()) {
    return replacement.status();
  }
  const Status status = WriteBody(header, pixels, [&](const std::uint8_t *data, std::size_t size) {
    return replacement->Write(data, size);
  });
  // Commit is reached only once the header and all rows have been written; after a failure the
  // error is returned without it.
  return status == Status::Ok ? replacement->Commit() : status;
}

Result<std::vector<std::uint8_t>> BmpEncode(std::span<const std::uint8_t> header,
                                            const PixelBuffer &pixels) {
  std::vector<std::uint8_t> out;
  try {
    // Counts 3 bytes of padding for each row, the most there can be, so the inserts below, which
    // lie outside the try, need not grow the vector.
    out.reserve(header.size() + (std::size_t{pixels.width()} * 3 + 3) * pixels.height());
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  const Status status = WriteBody(header, pixels, [&](const std::uint8_t *data, std::size_t size) {
    out.insert(out.end(), data, data + size);
    return Status::Ok;
  });
  if (status != Status::Ok) {
    return status;
  }
  return out;
}

} // namespace vantorell
