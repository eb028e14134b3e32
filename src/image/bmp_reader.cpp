// Reading BMP files: the header checked against the file's length, then the
// rows through one buffer or, for large images, on several threads.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/bmp_file.hpp"
#include "image/bmp_io.hpp"
#include "platform/file_reader.hpp"
#include "platform/parallel_io.hpp"

namespace vantorell {

namespace {

using bmp_io::CheckUnchanged;
using bmp_io::ChunkFor;
using bmp_io::IoBands;
using bmp_io::kChanged;
using bmp_io::kIoChunk;
using bmp_io::RowsPerRun;
using platform::FileReader;

// Reads the rows into `pixels`: whole rows through the reader's buffer, or
// rows longer than the buffer straight into their place. The last row's
// padding may be missing.
Status ReadRows(FileReader &reader, const BmpLayout &layout, PixelBuffer &pixels) {
  // Width 5 gives 15 pixel bytes and a stride of 16, so the padding is 1; it equals width & 3.
  const auto stride = static_cast<std::size_t>(layout.row_stride);
  const std::size_t row_bytes = std::size_t{layout.width} * 3;
  const std::size_t padding = stride - row_bytes;
  if (stride <= reader.capacity()) {
    // At least 1, since a stride fits the buffer here, and capped by the height, so the cast
    // cannot lose bits. With a 1 MiB buffer and a stride of 3000, one take is 349 rows.
    const auto per_take = static_cast<std::uint32_t>(
        std::min<std::size_t>(reader.capacity() / stride, layout.height));
    for (std::uint32_t first = 0; first < layout.height;) {
      const std::uint32_t count = std::min(per_take, layout.height - first);
      const bool last = first + count == layout.height;
      // The last take leaves out the final padding, so a file that ends right after its last pixel
      // still reads. The reader then stands before that padding, which is where ReadTrailer and
      // TakeStreamTrailer start.
      auto rows = reader.Take(std::size_t{count} * stride - (last ? padding : 0));
      if (!rows.ok()) {
        return rows.status();
      }
      const Status decoded = BmpDecodeRows(rows.value(), layout, pixels, first, count);
      if (decoded != Status::Ok) {
        return decoded;
      }
      first += count;
    }
    return Status::Ok;
  }
  // Stored rows run bottom up, so stored row 0 lands in the buffer's last row. Padding is skipped
  // between rows but not after the last, which leaves the reader where the branch above leaves it.
  for (std::uint32_t stored = 0; stored < layout.height; ++stored) {
    std::uint8_t *row = pixels.data() + std::size_t{layout.height - 1 - stored} * row_bytes;
    Status status = reader.ReadExact(row, row_bytes);
    if (status == Status::Ok && stored + 1 < layout.height) {
      status = reader.Skip(padding);
    }
    if (status != Status::Ok) {
      return status;
    }
    // Converting in place is allowed: BmpConvertPixels accepts the same pointer as input and
    // output.
    BmpConvertPixels(row, layout.width, row);
  }
  return Status::Ok;
}

// Reads the rows on several threads, each row straight into its place and
// converted there while it is in the cache: no buffer between. The last row's
// padding may be missing.
Status ReadRowsInBands(int fd, const BmpLayout &layout, PixelBuffer &pixels, unsigned threads,
                       int &system_error) {
  const auto stride = static_cast<std::uint64_t>(layout.row_stride);
  const std::size_t row_bytes = std::size_t{layout.width} * 3;
  const std::uint32_t height = layout.height;
  // Each stored row maps to its own row of `pixels`, so the runs write to separate memory and need
  // no lock. RowsPerRun divides by the stride, which a validated width above 0 keeps nonzero.
  return platform::ForEachRun(height, RowsPerRun(stride), threads, system_error,
                              [&](std::uint32_t first, std::uint32_t end) {
                                for (std::uint32_t stored = first; stored < end; ++stored) {
                                  std::uint8_t *row =
                                      pixels.data() + std::size_t{height - 1 - stored} * row_bytes;
                                  // The offset is worked out for each row, so threads share the
                                  // descriptor without depending on its position. With pixels at
                                  // byte 54 and a stride of 16, stored row 2 is read at 86.
                                  const Status status = platform::ReadFullyAt(
                                      fd, row, row_bytes, layout.pixel_offset + stored * stride);
                                  if (status != Status::Ok) {
                                    return status;
                                  }
                                  BmpConvertPixels(row, layout.width, row);
                                }
                                return Status::Ok;
                              });
}

} // namespace

// Opens the file and checks its header against its length, leaving the pixels unread. The file is
// left just behind the 54 header bytes, and Read goes on from there.
Result<BmpSource> BmpSource::Open(const char *path, Failure *failure) {
  auto opened = platform::OpenSource(path);
  if (!opened.ok()) {
    // Kept at once, before later calls can replace the system error.
    const int error = platform::SystemError();
    return SetFailure(failure, opened.status(), path, "cannot open the source", error);
  }
  std::array<std::uint8_t, kBmpMinHeaderSize> head{};
  auto got = opened->file.ReadUpTo(head.data(), head.size());
  if (!got.ok()) {
    const int error = platform::SystemError();
    return SetFailure(failure, got.status(), path, "cannot read the source", error);
  }
  // Only the bytes actually read are passed, so a file shorter than 54 bytes is refused as too
  // short, not judged by the zeros that fill the rest of `head`.
  const HeaderCheck check = BmpValidateHeader(std::span(head.data(), got.value()), opened->size);
  if (check.status != Status::Ok) {
    return SetFailure(failure, check.status, path, HeaderFaultReason(check));
  }
  BmpSource source(std::move(opened->file), path, opened->size, check.layout);
  // The bytes already read are kept, because Read copies them into the image's header and does not
  // read them again. The stamp is what CheckUnchanged compares with once the reading is done.
  source.head_ = head;
  source.stamp_ = platform::StampOf(source.file_);
  return source;
}

Result<BmpImage> BmpSource::Read(Failure *failure) && {
  return std::move(*this).Read(FileOptions{}, failure);
}

namespace {

// Everything a read needs, had before any byte is read.
struct ReadSpace {
  // Sized to the pixel offset, so it also holds whatever lies between the fixed headers and the
  // pixels.
  std::vector<std::uint8_t> header;
  std::optional<PixelBuffer> pixels;
  std::unique_ptr<std::uint8_t[]> buffer;
};

// Returns false when any of the three allocations fails. The vector reports by exception, which
// must be caught here as the function is noexcept; the other two report by their result.
bool MakeReadSpace(ReadSpace &space, const BmpLayout &layout, std::size_t capacity) noexcept {
  try {
    space.header.resize(static_cast<std::size_t>(layout.pixel_offset));
  } catch (const std::bad_alloc &) {
    return false;
  }
  auto pixels = PixelBuffer::Allocate(layout.width, layout.height);
  if (!pixels.ok()) {
    return false;
  }
  space.pixels.emplace(std::move(pixels).value());
  space.buffer.reset(new (std::nothrow) std::uint8_t[capacity]);
  return space.buffer != nullptr;
}

} // namespace

// Consumes the source: for a large trailer the open file moves into the returned image, so the
// object cannot be read twice.
Result<BmpImage> BmpSource::Read(const FileOptions &options, Failure *failure) && {
  // Checked before MakeReadSpace, so an image over the caller's limit costs no pixel memory.
  if (const std::string fault = PixelBudgetFault(layout_.width, layout_.height, options);
      !fault.empty()) {
    return SetFailure(failure, Status::TooLarge, path_, fault);
  }
  // The subtraction cannot wrap, as Open refuses files shorter than the headers. A 58-byte file
  // leaves 4 bytes and gets the 64-byte minimum; large files get 1 MiB.
  const std::size_t capacity = ChunkFor(size_ - kBmpMinHeaderSize);
  ReadSpace space;
  if (!MakeReadSpace(space, layout_, capacity)) {
    return SetFailure(failure, Status::Memory, path_, {});
  }
  FileReader reader(file_, space.buffer.get(), capacity);
  int band_error = 0;
  Status status = ReadRowsInto(reader, space.header, *space.pixels, options.threads, band_error);
  // Asked before ReadTrailer, so a large trailer is not loaded into memory. WithTailInFile makes
  // its own check that the source is unchanged.
  if (status == Status::Ok && TailStaysInFile()) {
    return std::move(*this).WithTailInFile(std::move(space.header), std::move(*space.pixels),
                                           failure);
  }
  std::vector<std::uint8_t> trailer;
  if (status == Status::Ok) {
    status = ReadTrailer(reader, trailer);
  }
  if (status == Status::Source) {
    // The rows may have failed on a band's thread, whose error arrives in `band_error`; when that
    // is 0 the error is the reader's.
    return SetFailure(failure, status, path_, "cannot read the source",
                      band_error != 0 ? band_error : reader.system_error());
  }
  if (status == Status::Memory) {
    return SetFailure(failure, status, path_, {});
  }
  // Runs after the last byte is read, so that a change during any part of the read is covered.
  if (status == Status::Ok) {
    status = CheckUnchanged(file_, stamp_);
  }
  // An early end of the file is reported as a change too: the header was checked against the
  // length at opening, so the rows were all there then.
  if (status != Status::Ok) {
    return SetFailure(failure, status, path_, kChanged);
  }
  return BmpImage{std::move(space.header), std::move(*space.pixels), std::move(trailer)};
}

// Fills the header and the pixels, on one thread or several. Either way, when bytes follow the
// last row's pixels, the reader goes on from exactly there, as ReadTrailer expects.
Status BmpSource::ReadRowsInto(FileReader &reader, std::vector<std::uint8_t> &header,
                               PixelBuffer &pixels, unsigned threads, int &band_error) {
  std::copy(head_.begin(), head_.end(), header.begin());
  // Fetches what lies between byte 54 and the pixels: 84 bytes for a pixel offset of 138, none for
  // 54.
  Status status =
      reader.ReadExact(header.data() + kBmpMinHeaderSize, header.size() - kBmpMinHeaderSize);
  // With 4 threads, 1000 x 1000 pixels are 3,000,000 bytes, below the 8 MiB threshold, and stay on
  // one thread; 2000 x 2000 are 12,000,000 bytes and may use up to 4.
  const unsigned bands = IoBands(threads, layout_.height, layout_.row_stride);
  if (status != Status::Ok || bands < 2) {
    return status == Status::Ok ? ReadRows(reader, layout_, pixels) : status;
  }
  status = ReadRowsInBands(file_.fd(), layout_, pixels, bands, band_error);
  // The trailer is read on from the end of the last row's pixels.
  const std::uint64_t row_end = layout_.pixel_end() - (layout_.width & 3u);
  // The reader may have buffered bytes from behind the header, and the band reads went by offset.
  // Its buffer must be dropped and the file position set, or the trailer would be taken from the
  // wrong place. When nothing follows the pixels there is nothing to seek to.
  if (status == Status::Ok && size_ > row_end) {
    reader.Discard();
    if (!platform::SeekTo(file_.fd(), row_end)) {
      band_error = platform::SystemError();
      return Status::Source;
    }
  }
  return status;
}

// Whatever lies behind the last row's padding is the trailer. A large one
// stays in the file and is copied from there when the image is written.
bool BmpSource::TailStaysInFile() const noexcept {
  // The first comparison guards the subtraction: a file without its last padding ends up to 3
  // bytes before pixel_end(), and the unsigned difference would wrap. A trailer of exactly 1 MiB
  // is still read into memory.
  return size_ > layout_.pixel_end() && platform::kPositionalIo &&
         size_ - layout_.pixel_end() > kIoChunk;
}

// Hands the open file to the image as its tail. The offset is absolute, so the current file
// position does not matter.
Result<BmpImage> BmpSource::WithTailInFile(std::vector<std::uint8_t> header, PixelBuffer pixels,
                                           Failure *failure) && {
  if (const Status status = CheckUnchanged(file_, stamp_); status != Status::Ok) {
    return SetFailure(failure, status, path_, kChanged);
  }
  // Allocated before the file is moved, so a failure here leaves `file_` in place.
  std::shared_ptr<BmpTail> tail;
  try {
    tail = std::make_shared<BmpTail>();
    tail->subject = path_;
  } catch (const std::bad_alloc &) {
    return SetFailure(failure, Status::Memory, path_, {});
  }
  tail->offset = layout_.pixel_end();
  tail->size = size_ - layout_.pixel_end();
  // The stamp goes along because the bytes are copied later: the writer checks it again after its
  // copy.
  tail->stamp = stamp_;
  tail->file = std::move(file_);
  return BmpImage{std::move(header), std::move(pixels), {}, std::move(tail)};
}

// Reads everything behind the last row's padding into memory. The reader must stand at the end of
// the last row's pixels; the skip below passes the padding.
Status BmpSource::ReadTrailer(FileReader &reader, std::vector<std::uint8_t> &trailer) const {
  // Also covers a file whose last padding is missing, where `trailer` stays empty.
  if (size_ <= layout_.pixel_end()) {
    return Status::Ok;
  }
  const std::uint64_t trailer_size = size_ - layout_.pixel_end();
  // Matters where size_t is narrower than 64 bits: the cast below would cut the length short.
  if (trailer_size > SIZE_MAX) {
    return Status::Memory;
  }
  try {
    trailer.resize(static_cast<std::size_t>(trailer_size));
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  const Status status = reader.Skip(static_cast<std::size_t>(layout_.width & 3u));
  return status == Status::Ok ? reader.ReadExact(trailer.data(), trailer.size()) : status;
}

// Takes the size from the validated header alone; no rows are read and no pixel buffer is
// allocated.
Result<ImageSize> BMPReadSize(const char *path, Failure *failure) {
  auto source = BmpSource::Open(path, failure);
  if (!source.ok()) {
    return source.status();
  }
  return ImageSize{source->layout().width, source->layout().height};
}

Result<BmpImage> BMPReadPixels(const char *path, Failure *failure) {
  return BMPReadPixels(path, FileOptions{}, failure);
}

Result<BmpImage> BMPReadPixels(const char *path, const FileOptions &options, Failure *failure) {
  auto source = BmpSource::Open(path, failure);
  if (!source.ok()) {
    return source.status();
  }
  return std::move(source).value().Read(options, failure);
}

// Returns an empty string when the image is within the limit, else the reason; a limit of 0 sets
// no bound here. For 5000 x 4000 and a limit of 10000000 the product is 20000000, so the image is
// refused.
std::string PixelBudgetFault(std::uint64_t width, std::uint64_t height,
                             const FileOptions &options) {
  if (options.max_pixels == 0 || width * height <= options.max_pixels) {
    return {};
  }
  return std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
         std::to_string(options.max_pixels) + " are allowed";
}

namespace {

// Why a stream could not be read: a failed read, or an end inside the image.
Status StreamReadFailure(Failure *failure, Status status, const std::string &subject, int error) {
  return status == Status::Source
             ? SetFailure(failure, status, subject, "cannot read the source", error)
             : SetFailure(failure, status, subject, "truncated: the stream ends inside the image");
}

// The fixed header of a stream, `already` first, checked; a stream has no
// length, so a short one is judged by what it held.
HeaderCheck ReadStreamHead(platform::File &stream, std::span<const std::uint8_t> already,
                           std::array<std::uint8_t, kBmpMinHeaderSize> &head, int &error) {
  // Bytes the caller has already taken from the stream come first. If it took 2, the other 52 are
  // read here; if it took 54 or more, none are.
  const std::size_t given = std::min(already.size(), head.size());
  std::copy_n(already.begin(), given, head.begin());
  auto got = stream.ReadUpTo(head.data() + given, head.size() - given);
  if (!got.ok()) {
    error = platform::SystemError();
    return HeaderCheck{got.status()};
  }
  const std::size_t head_size = given + got.value();
  // A full head is checked against the largest length, so the unknown end of the stream is not
  // taken for truncation. A short one is checked against its own length and refused as too short.
  return BmpValidateHeader(std::span(head.data(), head_size),
                           head_size < head.size() ? head_size : UINT64_MAX);
}

// The rest of the header (the bytes given beyond the fixed header belong to
// it) and the rows. Status::Argument when more was given than a header.
Status ReadStreamRows(FileReader &reader, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> given, const BmpLayout &layout,
                      std::vector<std::uint8_t> &header, PixelBuffer &pixels) {
  std::copy(head.begin(), head.end(), header.begin());
  // For a pixel offset of 138 the header has 84 bytes behind the fixed part; if 10 of them were
  // given, the other 74 are read from the stream.
  const std::size_t from_given = std::min(given.size(), header.size() - kBmpMinHeaderSize);
  std::copy_n(given.begin(), from_given, header.begin() + kBmpMinHeaderSize);
  Status status = reader.ReadExact(header.data() + kBmpMinHeaderSize + from_given,
                                   header.size() - kBmpMinHeaderSize - from_given);
  if (status == Status::Ok && given.size() > from_given) {
    return Status::Argument; // not how the host calls it
  }
  return status == Status::Ok ? ReadRows(reader, layout, pixels) : status;
}

// The last row's padding may be missing; what follows it is the trailer:
// what the reader holds already (the rest stays in the stream).
Status TakeStreamTrailer(FileReader &reader, platform::File &stream, const BmpLayout &layout,
                         std::vector<std::uint8_t> &trailer) {
  // The reader may have read ahead past the rows. Those bytes are gone from the stream, so they
  // are copied into `trailer` before the reader's buffer is freed.
  std::size_t padding = layout.width & 3u;
  const std::span<const std::uint8_t> held = reader.Buffered();
  try {
    if (held.size() >= padding) {
      trailer.assign(held.begin() + static_cast<std::ptrdiff_t>(padding), held.end());
      padding = 0;
    } else {
      // With 3 bytes of padding and 1 held, the remaining 2 are read from the stream, and
      // `trailer` stays empty.
      padding -= held.size();
    }
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  std::uint8_t sink[4];
  // ReadUpTo accepts fewer bytes than asked, so a stream that ends inside the padding is no
  // failure. The padding is at most 3 bytes and fits `sink`.
  return padding > 0 ? stream.ReadUpTo(sink, padding).status() : Status::Ok;
}

} // namespace

// Owns the stream: on success it moves into the image's tail, still open, with its remaining bytes
// unread.
Result<BmpImage> BMPReadStream(platform::File stream, std::span<const std::uint8_t> already,
                               const std::string &subject, const FileOptions &options,
                               Failure *failure) {
  std::array<std::uint8_t, kBmpMinHeaderSize> head{};
  int error = 0;
  const HeaderCheck check = ReadStreamHead(stream, already, head, error);
  if (check.status == Status::Source) {
    return StreamReadFailure(failure, check.status, subject, error);
  }
  if (check.status != Status::Ok) {
    return SetFailure(failure, check.status, subject, HeaderFaultReason(check));
  }
  const BmpLayout &layout = check.layout;
  if (const std::string fault = PixelBudgetFault(layout.width, layout.height, options);
      !fault.empty()) {
    return SetFailure(failure, Status::TooLarge, subject, fault);
  }
  ReadSpace space;
  std::shared_ptr<BmpTail> tail;
  // Made before the rows are read, so running out of memory for it shows before that work is done.
  try {
    tail = std::make_shared<BmpTail>();
    tail->subject = subject;
  } catch (const std::bad_alloc &) {
    return SetFailure(failure, Status::Memory, subject, {});
  }
  // A stream has no known length to size the buffer by, so it gets the full chunk.
  if (!MakeReadSpace(space, layout, kIoChunk)) {
    return SetFailure(failure, Status::Memory, subject, {});
  }
  FileReader reader(stream, space.buffer.get(), kIoChunk);
  // The start is clamped because subspan must not begin beyond the span's end; with 54 bytes or
  // fewer given, the result is empty.
  const auto given = already.subspan(std::min(already.size(), head.size()));
  Status status = ReadStreamRows(reader, head, given, layout, space.header, *space.pixels);
  error = reader.system_error();
  std::vector<std::uint8_t> trailer;
  if (status == Status::Ok) {
    status = TakeStreamTrailer(reader, stream, layout, trailer);
    error = platform::SystemError();
  }
  if (status == Status::Argument || status == Status::Memory) {
    return SetFailure(failure, status, subject, {});
  }
  if (status != Status::Ok) {
    return StreamReadFailure(failure, status, subject, error);
  }
  // Moved last, since the reader and TakeStreamTrailer read from `stream` until here. Offset, size
  // and stamp keep their defaults: a sequential tail is read on to its end, and without a stamp
  // CheckUnchanged returns Ok.
  tail->file = std::move(stream);
  tail->sequential = true;
  return BmpImage{std::move(space.header), std::move(*space.pixels), std::move(trailer),
                  std::move(tail)};
}

} // namespace vantorell
