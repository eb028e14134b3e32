#include "image/bmp_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/parallel.hpp"

namespace vantorell {

namespace {

// I/O moves through buffers of this size: big enough for one system call per
// megabyte, small next to any real image.
constexpr std::size_t kIoChunk = std::size_t{1} << 20;

constexpr const char *kChanged = "changed while it was read";

// Status::Source when the file's size or times differ from `stamp` (a file
// rewritten while it was read: its bytes may be torn); Status::Ok when they
// match or the platform keeps no stamp.
Status CheckUnchanged(const platform::File &file, const std::optional<platform::FileStamp> &stamp) {
  if (!stamp) {
    return Status::Ok;
  }
  const auto now = platform::StampOf(file);
  if (now && *now == *stamp) {
    return Status::Ok;
  }
  platform::SetSystemError(0);
  return Status::Source;
}

// Small files get a buffer of their own size, never below a few pixels' worth.
std::size_t ChunkFor(std::uint64_t bytes) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, 64, kIoChunk));
}

// Reads from a file through one buffer; large reads go straight to their place.
class FileReader {
public:
  FileReader(const platform::File &file, std::uint8_t *buffer, std::size_t capacity) noexcept
      : file_(file), buffer_(buffer), capacity_(capacity) {}

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Forgets what is buffered, for a file whose position has been moved.
  void Discard() noexcept { begin_ = end_ = 0; }

  // What has been read from the file but not yet taken.
  [[nodiscard]] std::span<const std::uint8_t> Buffered() const noexcept {
    return {buffer_ + begin_, end_ - begin_};
  }

  // The system error of the read that failed, taken right after it.
  [[nodiscard]] int system_error() const noexcept { return system_error_; }

  [[nodiscard]] Status ReadExact(std::uint8_t *out, std::size_t size) {
    const std::size_t cached = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, cached);
    begin_ += cached;
    out += cached;
    size -= cached;
    if (size == 0) {
      return Status::Ok;
    }
    if (size >= capacity_) {
      auto got = file_.ReadUpTo(out, size);
      if (!got.ok()) {
        system_error_ = platform::SystemError();
        return got.status();
      }
      return got.value() == size ? Status::Ok : Status::Format;
    }
    const Status filled = Fill();
    if (filled != Status::Ok) {
      return filled;
    }
    if (end_ < size) {
      return Status::Format;
    }
    std::memcpy(out, buffer_, size);
    begin_ = size;
    return Status::Ok;
  }

  // Returns a view of the next `size` bytes (at most the capacity), valid
  // until the next call.
  [[nodiscard]] Result<std::span<const std::uint8_t>> Take(std::size_t size) {
    if (end_ - begin_ < size) {
      const Status filled = Fill();
      if (filled != Status::Ok) {
        return filled;
      }
      if (end_ < size) {
        return Status::Format;
      }
    }
    const std::span<const std::uint8_t> view(buffer_ + begin_, size);
    begin_ += size;
    return view;
  }

  [[nodiscard]] Status Skip(std::size_t size) {
    std::uint8_t sink[4];
    return ReadExact(sink, size); // only row padding is skipped: 3 bytes at most
  }

private:
  // Moves what is left to the front and reads behind it.
  Status Fill() {
    const std::size_t left = end_ - begin_;
    std::memmove(buffer_, buffer_ + begin_, left);
    begin_ = 0;
    end_ = left;
    auto got = file_.ReadUpTo(buffer_ + left, capacity_ - left);
    if (!got.ok()) {
      system_error_ = platform::SystemError();
      return got.status();
    }
    end_ += got.value();
    return Status::Ok;
  }

  const platform::File &file_;
  std::uint8_t *buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int system_error_ = 0;
};

// Reads the rows into `pixels`: whole rows through the reader's buffer, or
// rows longer than the buffer straight into their place. The last row's
// padding may be missing.
Status ReadRows(FileReader &reader, const BmpLayout &layout, PixelBuffer &pixels) {
  const auto stride = static_cast<std::size_t>(layout.row_stride);
  const std::size_t row_bytes = std::size_t{layout.width} * 3;
  const std::size_t padding = stride - row_bytes;
  if (stride <= reader.capacity()) {
    const auto per_take = static_cast<std::uint32_t>(
        std::min<std::size_t>(reader.capacity() / stride, layout.height));
    for (std::uint32_t first = 0; first < layout.height;) {
      const std::uint32_t count = std::min(per_take, layout.height - first);
      const bool last = first + count == layout.height;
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
  for (std::uint32_t stored = 0; stored < layout.height; ++stored) {
    std::uint8_t *row = pixels.data() + std::size_t{layout.height - 1 - stored} * row_bytes;
    Status status = reader.ReadExact(row, row_bytes);
    if (status == Status::Ok && stored + 1 < layout.height) {
      status = reader.Skip(padding);
    }
    if (status != Status::Ok) {
      return status;
    }
    BmpConvertPixels(row, layout.width, row);
  }
  return Status::Ok;
}

// Images of this many pixel bytes or more are read and written by several
// threads (when the options allow), at least `band_bytes` a thread: reading
// and writing through a mapping take kBandBytes, writing at offsets (which
// one file's lock serialises) kWriteBandBytes.
constexpr std::uint64_t kParallelIoBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kBandBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kWriteBandBytes = std::uint64_t{4} << 20;

// How many bands to cut the rows into: 1 keeps to the caller's thread.
unsigned IoBands(unsigned threads, std::uint32_t height, std::uint64_t stride,
                 std::uint64_t band_bytes = kBandBytes) noexcept {
  const std::uint64_t bytes = stride * height;
  if (!platform::kPositionalIo || threads < 2 || bytes < kParallelIoBytes || stride > kIoChunk) {
    return 1;
  }
  return static_cast<unsigned>(
      std::min<std::uint64_t>({threads, bytes / band_bytes, platform::kMaxParts}));
}

// Runs body(band) for every band, one a thread. The bands start together once
// every thread is made: a thread made while the others fault in fresh pages
// can take milliseconds to start, and the first bands would wait for it.
template <class Body> void RunBands(unsigned bands, Body body) {
#if defined(_WIN32)
  platform::ParallelFor(bands, body); // one thread: nothing to wait for
#else
  std::atomic<int> go{0};
  platform::ParallelFor(bands, [&](unsigned band) {
    // Band 0 runs on the caller once the others have been started (or not).
    if (band == 0) {
      platform::StoreAndWake(go, 1);
    } else {
      go.wait(0, std::memory_order_acquire);
    }
    body(band);
  });
#endif
}

// Runs move(first_row, end_row) over runs of rows of about kRunBytes, which
// `threads` threads take in turn: a thread that the machine holds back takes
// fewer, rather than keeping the others waiting at the end. Returns the first
// thread's failure, with the system error taken on its thread.
constexpr std::uint64_t kRunBytes = std::uint64_t{256} << 10;

template <class Move>
Status ForEachRun(std::uint32_t height, std::uint64_t stride, unsigned threads, int &system_error,
                  Move move) {
  const auto per_run = static_cast<std::uint32_t>(std::max<std::uint64_t>(kRunBytes / stride, 1));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::array<Status, platform::kMaxParts> statuses;
  statuses.fill(Status::Ok);
  std::array<int, platform::kMaxParts> errors{};
  RunBands(threads, [&](unsigned t) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::uint64_t first = next.fetch_add(per_run, std::memory_order_relaxed);
      if (first >= height) {
        return;
      }
      const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(first + per_run, height));
      statuses[t] = move(static_cast<std::uint32_t>(first), end);
      if (statuses[t] != Status::Ok) {
        errors[t] = platform::SystemError();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  for (unsigned t = 0; t < threads; ++t) {
    if (statuses[t] != Status::Ok) {
      system_error = errors[t];
      return statuses[t];
    }
  }
  return Status::Ok;
}

// One buffer a band, or none at all when any cannot be had.
std::vector<std::unique_ptr<std::uint8_t[]>> BandBuffers(unsigned bands) {
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  try {
    buffers.resize(bands);
  } catch (const std::bad_alloc &) {
    return {};
  }
  for (auto &buffer : buffers) {
    buffer.reset(new (std::nothrow) std::uint8_t[kIoChunk]);
    if (!buffer) {
      return {};
    }
  }
  return buffers;
}

// Runs move(band, first_row, row_count, buffer) over chunks of each band's
// rows, one band a thread. Returns the first band's failure, with the system
// error taken on its thread.
template <class Move>
Status ForEachBand(std::uint32_t height, std::size_t stride,
                   std::vector<std::unique_ptr<std::uint8_t[]>> &buffers, int &system_error,
                   Move move) {
  const auto bands = static_cast<unsigned>(buffers.size());
  std::array<Status, platform::kMaxParts> statuses;
  statuses.fill(Status::Ok);
  std::array<int, platform::kMaxParts> errors{};
  const auto per_chunk = static_cast<std::uint32_t>(kIoChunk / stride);
  RunBands(bands, [&](unsigned band) {
    const auto first = static_cast<std::uint32_t>(std::uint64_t{height} * band / bands);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{height} * (band + 1) / bands);
    for (std::uint32_t row = first; row < end && statuses[band] == Status::Ok;) {
      const std::uint32_t count = std::min(per_chunk, end - row);
      statuses[band] = move(row, count, buffers[band].get());
      if (statuses[band] != Status::Ok) {
        errors[band] = platform::SystemError();
      }
      row += count;
    }
  });
  for (unsigned band = 0; band < bands; ++band) {
    if (statuses[band] != Status::Ok) {
      system_error = errors[band];
      return statuses[band];
    }
  }
  return Status::Ok;
}

// Reads `size` bytes at `offset`: Status::Format when the file ends first.
Status ReadFullyAt(int fd, std::uint8_t *out, std::size_t size, std::uint64_t offset) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::int64_t got = platform::ReadAtOnce(fd, out + done, size - done, offset + done);
    if (got <= 0) {
      return got == 0 ? Status::Format : Status::Source;
    }
    done += static_cast<std::size_t>(got);
  }
  return Status::Ok;
}

Status WriteFullyAt(int fd, const std::uint8_t *data, std::size_t size,
                    std::uint64_t offset) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::int64_t put = platform::WriteAtOnce(fd, data + done, size - done, offset + done);
    if (put <= 0) {
      return Status::Destination;
    }
    done += static_cast<std::size_t>(put);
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
  return ForEachRun(
      height, stride, threads, system_error, [&](std::uint32_t first, std::uint32_t end) {
        for (std::uint32_t stored = first; stored < end; ++stored) {
          std::uint8_t *row = pixels.data() + std::size_t{height - 1 - stored} * row_bytes;
          const Status status =
              ReadFullyAt(fd, row, row_bytes, layout.pixel_offset + stored * stride);
          if (status != Status::Ok) {
            return status;
          }
          BmpConvertPixels(row, layout.width, row);
        }
        return Status::Ok;
      });
}

// Writes the rows in bands at their offsets behind a header of `offset` bytes.
// A failure's system error is taken on the thread that failed.
Status WriteRowsInBands(int fd, std::uint64_t offset, const PixelBuffer &pixels,
                        std::vector<std::unique_ptr<std::uint8_t[]>> &buffers, int &system_error) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  return ForEachBand(
      pixels.height(), stride, buffers, system_error,
      [&](std::uint32_t first, std::uint32_t count, std::uint8_t *buffer) {
        const std::size_t size = std::size_t{count} * stride;
        const Status status = BmpEncodeRows(pixels, std::span(buffer, size), first, count);
        return status != Status::Ok
                   ? status
                   : WriteFullyAt(fd, buffer, size, offset + std::uint64_t{first} * stride);
      });
}

// Writes the whole file into `file`, its mapping: the header, the rows
// (converted by several threads, straight into their place) and the trailer.
Status WriteMapped(std::span<std::uint8_t> file, std::span<const std::uint8_t> header,
                   const PixelBuffer &pixels, std::span<const std::uint8_t> trailer,
                   unsigned threads) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  const std::size_t rows = stride * pixels.height();
  std::memcpy(file.data(), header.data(), header.size());
  std::memcpy(file.data() + header.size() + rows, trailer.data(), trailer.size());
  int system_error = 0;
  return ForEachRun(
      pixels.height(), stride, threads, system_error, [&](std::uint32_t first, std::uint32_t end) {
        return BmpEncodeRows(pixels,
                             file.subspan(header.size() + first * stride, (end - first) * stride),
                             first, end - first);
      });
}

// Writes the rows through one buffer: whole rows where they fit, else each
// row in pieces.
Status WriteRows(const PixelBuffer &pixels, platform::Replacement &out) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  const std::size_t chunk = ChunkFor(std::uint64_t{stride} * pixels.height());
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[chunk]);
  if (!buffer) {
    return Status::Memory;
  }
  const std::span<std::uint8_t> space(buffer.get(), chunk);
  if (stride <= chunk) {
    const auto per_write =
        static_cast<std::uint32_t>(std::min<std::size_t>(chunk / stride, pixels.height()));
    for (std::uint32_t first = 0; first < pixels.height();) {
      const std::uint32_t count = std::min(per_write, pixels.height() - first);
      Status status = BmpEncodeRows(pixels, space, first, count);
      if (status == Status::Ok) {
        status = out.Write(buffer.get(), std::size_t{count} * stride);
      }
      if (status != Status::Ok) {
        return status;
      }
      first += count;
    }
    return Status::Ok;
  }
  const std::size_t width = pixels.width();
  const std::uint8_t zeros[3] = {};
  for (std::uint32_t stored = 0; stored < pixels.height(); ++stored) {
    const std::uint8_t *row = pixels.data() + std::size_t{pixels.height() - 1 - stored} * width * 3;
    for (std::size_t done = 0; done < width;) {
      const std::size_t count = std::min(width - done, chunk / 3);
      BmpConvertPixels(row + done * 3, count, buffer.get());
      const Status status = out.Write(buffer.get(), count * 3);
      if (status != Status::Ok) {
        return status;
      }
      done += count;
    }
    const Status status = out.Write(zeros, width & 3u);
    if (status != Status::Ok) {
      return status;
    }
  }
  return Status::Ok;
}

} // namespace

Result<BmpSource> BmpSource::Open(const char *path, Failure *failure) {
  auto opened = platform::OpenSource(path);
  if (!opened.ok()) {
    const int error = platform::SystemError();
    return BmpFail(failure, opened.status(), path, "cannot open the source", error);
  }
  std::array<std::uint8_t, kBmpMinHeaderSize> head{};
  auto got = opened->file.ReadUpTo(head.data(), head.size());
  if (!got.ok()) {
    const int error = platform::SystemError();
    return BmpFail(failure, got.status(), path, "cannot read the source", error);
  }
  const HeaderCheck check = BmpValidateHeader(std::span(head.data(), got.value()), opened->size);
  if (check.status != Status::Ok) {
    return BmpFail(failure, check.status, path, HeaderFaultReason(check));
  }
  BmpSource source(std::move(opened->file), path, opened->size, check.layout);
  source.head_ = head;
  source.stamp_ = platform::StampOf(source.file_);
  return source;
}

Result<BmpImage> BmpSource::Read(Failure *failure) && {
  return std::move(*this).Read(FileOptions{}, failure);
}

Result<BmpImage> BmpSource::Read(const FileOptions &options, Failure *failure) && {
  const auto fail_memory = [&] { return BmpFail(failure, Status::Memory, path_, {}); };
  if (const std::string fault = PixelBudgetFault(layout_.width, layout_.height, options);
      !fault.empty()) {
    return BmpFail(failure, Status::TooLarge, path_, fault);
  }
  std::vector<std::uint8_t> header;
  try {
    header.resize(static_cast<std::size_t>(layout_.pixel_offset));
  } catch (const std::bad_alloc &) {
    return fail_memory();
  }
  auto pixels = PixelBuffer::Allocate(layout_.width, layout_.height);
  if (!pixels.ok()) {
    return fail_memory();
  }
  const std::size_t capacity = ChunkFor(size_ - kBmpMinHeaderSize);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
  if (!buffer) {
    return fail_memory();
  }
  FileReader reader(file_, buffer.get(), capacity);
  std::memcpy(header.data(), head_.data(), kBmpMinHeaderSize);
  Status status =
      reader.ReadExact(header.data() + kBmpMinHeaderSize, header.size() - kBmpMinHeaderSize);
  const unsigned bands = IoBands(options.threads, layout_.height, layout_.row_stride);
  int band_error = 0;
  if (status == Status::Ok && bands > 1) {
    status = ReadRowsInBands(file_.fd(), layout_, pixels.value(), bands, band_error);
    // The trailer is read on from the end of the last row's pixels.
    const std::uint64_t row_end = layout_.pixel_end() - (layout_.width & 3u);
    if (status == Status::Ok && size_ > row_end) {
      reader.Discard();
      if (!platform::SeekTo(file_.fd(), row_end)) {
        status = Status::Source;
        band_error = platform::SystemError();
      }
    }
  } else if (status == Status::Ok) {
    status = ReadRows(reader, layout_, pixels.value());
  }
  // Whatever lies behind the last row's padding is the trailer. A large one
  // stays in the file and is copied from there when the image is written.
  std::vector<std::uint8_t> trailer;
  std::shared_ptr<BmpTail> tail;
  if (status == Status::Ok && size_ > layout_.pixel_end() && platform::kPositionalIo &&
      size_ - layout_.pixel_end() > kIoChunk) {
    status = CheckUnchanged(file_, stamp_);
    if (status != Status::Ok) {
      return BmpFail(failure, status, path_, kChanged);
    }
    try {
      tail = std::make_shared<BmpTail>();
    } catch (const std::bad_alloc &) {
      return fail_memory();
    }
    tail->offset = layout_.pixel_end();
    tail->size = size_ - layout_.pixel_end();
    tail->stamp = stamp_;
    tail->file = std::move(file_);
    try {
      tail->subject = path_;
    } catch (const std::bad_alloc &) {
      return fail_memory();
    }
    return BmpImage{std::move(header), std::move(pixels).value(), {}, std::move(tail)};
  }
  if (status == Status::Ok && size_ > layout_.pixel_end()) {
    const std::uint64_t trailer_size = size_ - layout_.pixel_end();
    if (trailer_size > SIZE_MAX) {
      return fail_memory();
    }
    try {
      trailer.resize(static_cast<std::size_t>(trailer_size));
    } catch (const std::bad_alloc &) {
      return fail_memory();
    }
    status = reader.Skip(static_cast<std::size_t>(layout_.width & 3u));
    if (status == Status::Ok) {
      status = reader.ReadExact(trailer.data(), trailer.size());
    }
  }
  if (status == Status::Source) {
    return BmpFail(failure, status, path_, "cannot read the source",
                   band_error != 0 ? band_error : reader.system_error());
  }
  if (status == Status::Ok) {
    status = CheckUnchanged(file_, stamp_);
  }
  if (status != Status::Ok) {
    return BmpFail(failure, status, path_, kChanged);
  }
  return BmpImage{std::move(header), std::move(pixels).value(), std::move(trailer)};
}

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

std::string PixelBudgetFault(std::uint64_t width, std::uint64_t height,
                             const FileOptions &options) {
  if (options.max_pixels == 0 || width * height <= options.max_pixels) {
    return {};
  }
  return std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
         std::to_string(options.max_pixels) + " are allowed";
}

Result<BmpImage> BMPReadStream(platform::File stream, std::span<const std::uint8_t> already,
                               const std::string &subject, const FileOptions &options,
                               Failure *failure) {
  const auto fail_memory = [&] { return BmpFail(failure, Status::Memory, subject, {}); };
  const auto fail_read = [&](Status status, int error) {
    return status == Status::Source
               ? BmpFail(failure, status, subject, "cannot read the source", error)
               : BmpFail(failure, status, subject, "truncated: the stream ends inside the image");
  };
  std::array<std::uint8_t, kBmpMinHeaderSize> head{};
  const std::size_t given = std::min(already.size(), head.size());
  std::copy_n(already.begin(), given, head.begin());
  auto got = stream.ReadUpTo(head.data() + given, head.size() - given);
  if (!got.ok()) {
    return fail_read(got.status(), platform::SystemError());
  }
  const std::size_t head_size = given + got.value();
  // A stream has no length: a short one is judged by what it held.
  const HeaderCheck check = BmpValidateHeader(std::span(head.data(), head_size),
                                              head_size < head.size() ? head_size : UINT64_MAX);
  if (check.status != Status::Ok) {
    return BmpFail(failure, check.status, subject, HeaderFaultReason(check));
  }
  const BmpLayout &layout = check.layout;
  if (const std::string fault = PixelBudgetFault(layout.width, layout.height, options);
      !fault.empty()) {
    return BmpFail(failure, Status::TooLarge, subject, fault);
  }
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> trailer;
  std::shared_ptr<BmpTail> tail;
  try {
    header.resize(static_cast<std::size_t>(layout.pixel_offset));
    trailer.assign(already.begin() + static_cast<std::ptrdiff_t>(given), already.end());
    tail = std::make_shared<BmpTail>();
  } catch (const std::bad_alloc &) {
    return fail_memory();
  }
  auto pixels = PixelBuffer::Allocate(layout.width, layout.height);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kIoChunk]);
  if (!pixels.ok() || !buffer) {
    return fail_memory();
  }
  // The bytes given beyond the fixed header belong to the rest of the header.
  FileReader reader(stream, buffer.get(), kIoChunk);
  std::memcpy(header.data(), head.data(), kBmpMinHeaderSize);
  const std::size_t from_given = std::min(trailer.size(), header.size() - kBmpMinHeaderSize);
  if (from_given > 0) {
    std::memcpy(header.data() + kBmpMinHeaderSize, trailer.data(), from_given);
  }
  Status status = reader.ReadExact(header.data() + kBmpMinHeaderSize + from_given,
                                   header.size() - kBmpMinHeaderSize - from_given);
  if (status == Status::Ok && trailer.size() > from_given) {
    status = Status::Argument; // more given than a header: not how the host calls it
  }
  if (status == Status::Ok) {
    status = ReadRows(reader, layout, pixels.value());
  }
  if (status != Status::Ok) {
    return status == Status::Argument ? BmpFail(failure, status, subject, {})
                                      : fail_read(status, reader.system_error());
  }
  // The last row's padding may be missing; what follows it is the trailer:
  // what the reader holds already, then the rest of the stream.
  std::size_t padding = layout.width & 3u;
  const std::span<const std::uint8_t> held = reader.Buffered();
  try {
    trailer.clear();
    if (held.size() >= padding) {
      trailer.assign(held.begin() + static_cast<std::ptrdiff_t>(padding), held.end());
      padding = 0;
    } else {
      padding -= held.size();
    }
  } catch (const std::bad_alloc &) {
    return fail_memory();
  }
  if (padding > 0) {
    std::uint8_t sink[4];
    auto skipped = stream.ReadUpTo(sink, padding);
    if (!skipped.ok()) {
      return fail_read(skipped.status(), platform::SystemError());
    }
  }
  tail->file = std::move(stream);
  tail->sequential = true;
  tail->subject = subject;
  return BmpImage{std::move(header), std::move(pixels).value(), std::move(trailer),
                  std::move(tail)};
}

namespace {

// The destination made ready for the rows: created and, for a write in bands
// (on tmpfs), reserved and mapped. A step's system error is taken on the
// thread that ran it, which need not be the writer's.
struct ReadyDestination {
  std::optional<Result<platform::Replacement>> replacement;
  std::optional<Result<platform::WriteMapping>> mapping; // tried for band writes only
  int system_error = 0;
  std::string refusal; // why the destination was refused for what it is
};

// The file's size (header, rows, trailer), within 64 bits as each is far
// below 2^32; 0 when it is written without bands and so without a mapping.
std::uint64_t MappedSize(std::size_t header, const PixelBuffer &pixels, std::size_t trailer,
                         const FileOptions &options) noexcept {
  const auto stride = BmpRowStride(pixels.width());
  if (IoBands(options.threads, pixels.height(), stride) < 2) {
    return 0;
  }
  return header + stride * pixels.height() + trailer;
}

void MakeReady(ReadyDestination &ready, const char *destination, std::uint64_t mapped_size,
               const FileOptions &options) noexcept {
  try {
    platform::ReplaceOptions replace;
    replace.temporaries = options.temporaries;
    replace.refusal = &ready.refusal;
    replace.sync = !options.no_sync;
    ready.replacement.emplace(platform::Replacement::Create(destination, replace));
    if (!ready.replacement->ok()) {
      ready.system_error = platform::SystemError();
      return;
    }
    if (mapped_size != 0) {
      ready.mapping.emplace(ready.replacement->value().Map(mapped_size));
      if (!ready.mapping->ok()) {
        ready.system_error = platform::SystemError();
      }
    }
  } catch (const std::bad_alloc &) {
    ready.replacement.emplace(Status::Memory);
  }
}

Status WriteFile(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
                 std::span<const std::uint8_t> trailer, const BmpTail *tail,
                 const char *destination, const FileOptions &options, ReadyDestination &ready,
                 Failure *failure) {
  const auto fail_write = [&](Status status, int system_error) {
    if (system_error != 0) {
      platform::SetSystemError(system_error); // also where another thread failed
    }
    return BmpFail(failure, status, destination,
                   status == Status::Memory ? std::string() : "cannot write the destination",
                   system_error);
  };
  if (!ready.replacement->ok()) {
    if (!ready.refusal.empty()) {
      if (ready.system_error != 0) {
        platform::SetSystemError(ready.system_error);
      }
      return BmpFail(failure, ready.replacement->status(), destination, ready.refusal,
                     ready.system_error);
    }
    return fail_write(ready.replacement->status(), ready.system_error);
  }
  platform::Replacement &replacement = ready.replacement->value();
  if (ready.mapping && !ready.mapping->ok()) {
    return fail_write(ready.mapping->status(), ready.system_error);
  }
  const auto stride = BmpRowStride(pixels.width());
  if (ready.mapping && !ready.mapping->value().empty()) {
    platform::WriteMapping &mapping = ready.mapping->value();
    Status status = WriteMapped(std::span(mapping.data(), mapping.size()), header, pixels, trailer,
                                IoBands(options.threads, pixels.height(), stride));
    mapping.Unmap();
    if (status == Status::Ok) {
      status = replacement.Commit();
    }
    if (status != Status::Ok) {
      const int error = platform::SystemError();
      return fail_write(status, error);
    }
    return Status::Ok;
  }
  Status status = replacement.Write(header.data(), header.size());
  // Band buffers only where there are bands: the one-thread path has its own.
  const unsigned write_bands = IoBands(options.threads, pixels.height(), stride, kWriteBandBytes);
  std::vector<std::unique_ptr<std::uint8_t[]>> bands;
  if (write_bands > 1 && !replacement.stream()) {
    bands = BandBuffers(write_bands);
  }
  int band_error = 0;
  if (status == Status::Ok && bands.size() > 1) {
    status = WriteRowsInBands(replacement.fd(), header.size(), pixels, bands, band_error);
    if (status == Status::Ok &&
        !platform::SeekTo(replacement.fd(), header.size() + stride * pixels.height())) {
      status = Status::Destination;
    }
  } else if (status == Status::Ok) {
    status = WriteRows(pixels, replacement);
  }
  if (status == Status::Ok) {
    status = replacement.Write(trailer.data(), trailer.size());
  }
  if (status == Status::Ok && tail != nullptr) {
    status = platform::CopyBytes(tail->file, tail->offset, tail->size, tail->sequential,
                                 replacement.fd(), replacement.stream());
    if (status == Status::Ok) {
      status = CheckUnchanged(tail->file, tail->stamp);
    }
    if (status == Status::Source || status == Status::Format) {
      const int error = platform::SystemError();
      return BmpFail(failure, Status::Source, tail->subject,
                     error != 0 ? "cannot read the source" : kChanged, error);
    }
  }
  if (status == Status::Ok) {
    status = replacement.Commit();
  }
  if (status != Status::Ok) {
    // Taken before anything else runs, the replacement's cleanup included.
    const int error = status == Status::Memory ? 0
                      : band_error != 0        ? band_error
                                               : platform::SystemError();
    return fail_write(status, error);
  }
  return Status::Ok;
}

// Runs `work` (when given) and writes the file. With bands, the destination
// is made ready on another thread while the work runs: the work keeps every
// thread it was given busy, and creating the destination and reserving its
// space is kernel work on one more (mapping every page there as well took
// 0.9 s at 536 MP and slowed the cipher by a fifth).
Status WriteAfter(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
                  std::span<const std::uint8_t> trailer, const BmpTail *tail,
                  const char *destination, const FileOptions &options,
                  const std::function<bool()> &work, Failure *failure) {
  if (!BmpHeaderDescribes(header, pixels)) {
    return BmpFail(failure, Status::Argument, destination,
                   "the header's width and height are not the pixels'");
  }
  // A tail is copied from its source, so that image is written, not mapped.
  const std::uint64_t mapped_size =
      tail != nullptr ? 0 : MappedSize(header.size(), pixels, trailer.size(), options);
  ReadyDestination ready;
  bool go_on = true;
  if (mapped_size == 0 || !work) {
    if (work) {
      go_on = work();
    }
    if (go_on) {
      MakeReady(ready, destination, mapped_size, options);
    }
  } else {
    platform::ParallelFor(2, [&](unsigned part) {
      if (part == 0) {
        go_on = work();
      } else {
        MakeReady(ready, destination, mapped_size, options);
      }
    });
  }
  if (!go_on) {
    // The uncommitted replacement goes with `ready`: the destination is as it was.
    return BmpFail(failure, Status::Cancelled, destination, "cancelled before it was written");
  }
  return WriteFile(header, pixels, trailer, tail, destination, options, ready, failure);
}

} // namespace

Status BMPWritePixels(std::span<const std::uint8_t> header, const char *destination,
                      const PixelBuffer &pixels, const FileOptions &options, Failure *failure) {
  return WriteAfter(header, pixels, {}, nullptr, destination, options, {}, failure);
}

Status BMPWritePixels(const BmpImage &image, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WriteAfter(image.header, image.pixels, image.trailer, image.tail.get(), destination,
                    options, {}, failure);
}

Status BMPWritePixelsAfter(BmpImage &image, const char *destination, const FileOptions &options,
                           const std::function<void(PixelBuffer &)> &work, Failure *failure) {
  return WriteAfter(
      image.header, image.pixels, image.trailer, image.tail.get(), destination, options,
      [&] {
        work(image.pixels);
        return true;
      },
      failure);
}

Status BMPWritePixelsUnless(BmpImage &image, const char *destination, const FileOptions &options,
                            const std::function<bool(PixelBuffer &)> &work, Failure *failure) {
  return WriteAfter(
      image.header, image.pixels, image.trailer, image.tail.get(), destination, options,
      [&] { return work(image.pixels); }, failure);
}

} // namespace vantorell
