// Writing BMP files: a destination replaced atomically, its rows written
// through one buffer, in bands at their offsets, or into a mapping.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/bmp_file.hpp"
#include "image/bmp_io.hpp"
#include "platform/parallel.hpp"
#include "platform/parallel_io.hpp"

namespace vantorell {

namespace {

using bmp_io::CheckUnchanged;
using bmp_io::IoBands;
using bmp_io::kChanged;
using bmp_io::kIoChunk;
using bmp_io::kWriteBandBytes;
using bmp_io::RowsPerRun;

constexpr const char *kCancelled = "cancelled before it was written";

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

// Writes the rows in bands at their offsets behind a header of `offset` bytes.
// A failure's system error is taken on the thread that failed.
Status WriteRowsInBands(int fd, std::uint64_t offset, const PixelBuffer &pixels,
                        std::vector<std::unique_ptr<std::uint8_t[]>> &buffers, int &system_error) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  return platform::ForEachBand(
      pixels.height(), static_cast<std::uint32_t>(kIoChunk / stride),
      static_cast<unsigned>(buffers.size()), system_error,
      [&](unsigned band, std::uint32_t first, std::uint32_t count) {
        std::uint8_t *buffer = buffers[band].get();
        const std::size_t size = std::size_t{count} * stride;
        const Status status = BmpEncodeRows(pixels, std::span(buffer, size), first, count);
        return status != Status::Ok ? status
                                    : platform::WriteFullyAt(
                                          fd, buffer, size, offset + std::uint64_t{first} * stride);
      });
}

// Writes the whole file into `file`, its mapping: the header, the rows
// (converted by several threads, straight into their place) and the trailer.
Status WriteMapped(std::span<std::uint8_t> file, std::span<const std::uint8_t> header,
                   const PixelBuffer &pixels, std::span<const std::uint8_t> trailer,
                   unsigned threads) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  const std::size_t rows = stride * pixels.height();
  // An empty trailer's data() may be null, which memcpy must not be given.
  std::copy(header.begin(), header.end(), file.begin());
  std::copy(trailer.begin(), trailer.end(),
            file.begin() + static_cast<std::ptrdiff_t>(header.size() + rows));
  int system_error = 0;
  return platform::ForEachRun(
      pixels.height(), RowsPerRun(stride), threads, system_error,
      [&](std::uint32_t first, std::uint32_t end) {
        return BmpEncodeRows(pixels,
                             file.subspan(header.size() + first * stride, (end - first) * stride),
                             first, end - first);
      });
}

// Writes the rows through one buffer: whole rows where they fit, else each
// row in pieces.
Status WriteRows(const PixelBuffer &pixels, platform::Replacement &out) {
  const auto stride = static_cast<std::size_t>(BmpRowStride(pixels.width()));
  const std::size_t chunk = bmp_io::ChunkFor(std::uint64_t{stride} * pixels.height());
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
    replace.named_temporary = options.named_temporary;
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

// Writes the header, the rows (in bands at their offsets where there are
// bands) and the trailer, in order; `error` gets a failure's system error at
// once, that of the band that failed where one did.
Status WriteInOrder(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
                    std::span<const std::uint8_t> trailer, const FileOptions &options,
                    platform::Replacement &replacement, int &error) {
  const auto stride = BmpRowStride(pixels.width());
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
  if (status != Status::Ok) {
    error = status == Status::Memory ? 0 : band_error != 0 ? band_error : platform::SystemError();
  }
  return status;
}

// Why the destination could not be made ready: a refusal of what it is,
// else the failed system call.
Status ReadyFailure(const ReadyDestination &ready, const char *destination, Failure *failure) {
  if (ready.system_error != 0) {
    platform::SetSystemError(ready.system_error);
  }
  const Status status = ready.replacement->status();
  const std::string reason = !ready.refusal.empty()     ? ready.refusal
                             : status == Status::Memory ? std::string()
                                                        : "cannot write the destination";
  return SetFailure(failure, status, destination, reason, ready.system_error);
}

Status WriteFile(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
                 std::span<const std::uint8_t> trailer, const BmpTail *tail,
                 const char *destination, const FileOptions &options, ReadyDestination &ready,
                 const std::function<bool()> &stop, Failure *failure) {
  const auto fail_write = [&](Status status, int system_error) {
    if (status == Status::Cancelled) {
      return SetFailure(failure, status, destination, kCancelled);
    }
    if (system_error != 0) {
      platform::SetSystemError(system_error); // also where another thread failed
    }
    return SetFailure(failure, status, destination,
                      status == Status::Memory ? std::string() : "cannot write the destination",
                      system_error);
  };
  if (!ready.replacement->ok()) {
    return ReadyFailure(ready, destination, failure);
  }
  platform::Replacement &replacement = ready.replacement->value();
  if (ready.mapping && !ready.mapping->ok()) {
    return fail_write(ready.mapping->status(), ready.system_error);
  }
  int error = 0;
  Status status = Status::Ok;
  if (ready.mapping && !ready.mapping->value().empty()) {
    platform::WriteMapping &mapping = ready.mapping->value();
    const auto stride = BmpRowStride(pixels.width());
    status = WriteMapped(std::span(mapping.data(), mapping.size()), header, pixels, trailer,
                         IoBands(options.threads, pixels.height(), stride));
    mapping.Unmap();
    error = platform::SystemError();
  } else {
    status = WriteInOrder(header, pixels, trailer, options, replacement, error);
  }
  if (status == Status::Ok && tail != nullptr) {
    status = platform::CopyBytes(tail->file, tail->offset, tail->size, tail->sequential,
                                 replacement.fd(), replacement.stream());
    if (status == Status::Ok) {
      status = CheckUnchanged(tail->file, tail->stamp);
    }
    error = status == Status::Memory ? 0 : platform::SystemError();
    if (status == Status::Source || status == Status::Format) {
      return SetFailure(failure, Status::Source, tail->subject,
                        error != 0 ? "cannot read the source" : kChanged, error);
    }
  }
  // The last moment to stop: the uncommitted replacement then goes, and the
  // destination is as it was.
  if (status == Status::Ok && stop && stop()) {
    status = Status::Cancelled;
  }
  if (status == Status::Ok) {
    status = replacement.Commit();
    error = platform::SystemError();
  }
  return status == Status::Ok ? Status::Ok : fail_write(status, error);
}

// Runs `work` (when given) and writes the file. With bands, the destination
// is made ready on another thread while the work runs: the work keeps every
// thread it was given busy, and creating the destination and reserving its
// space is kernel work on one more (mapping every page there as well took
// 0.9 s at 536 MP and slowed the cipher by a fifth).
Status WriteAfter(std::span<const std::uint8_t> header, const PixelBuffer &pixels,
                  std::span<const std::uint8_t> trailer, const BmpTail *tail,
                  const char *destination, const FileOptions &options,
                  const std::function<bool()> &work, const std::function<bool()> &stop,
                  Failure *failure) {
  if (!BmpHeaderDescribes(header, pixels)) {
    return SetFailure(failure, Status::Argument, destination,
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
    return SetFailure(failure, Status::Cancelled, destination, kCancelled);
  }
  return WriteFile(header, pixels, trailer, tail, destination, options, ready, stop, failure);
}

} // namespace

Status BMPWritePixels(std::span<const std::uint8_t> header, const char *destination,
                      const PixelBuffer &pixels, const FileOptions &options, Failure *failure) {
  return WriteAfter(header, pixels, {}, nullptr, destination, options, {}, {}, failure);
}

Status BMPWritePixels(const BmpImage &image, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WriteAfter(image.header, image.pixels, image.trailer, image.tail.get(), destination,
                    options, {}, {}, failure);
}

Status BMPWritePixelsAfter(BmpImage &image, const char *destination, const FileOptions &options,
                           const std::function<void(PixelBuffer &)> &work, Failure *failure) {
  return WriteAfter(
      image.header, image.pixels, image.trailer, image.tail.get(), destination, options,
      [&] {
        work(image.pixels);
        return true;
      },
      {}, failure);
}

Status BMPWritePixelsUnless(BmpImage &image, const char *destination, const FileOptions &options,
                            const std::function<bool(PixelBuffer &)> &work,
                            const std::function<bool()> &stop_before_commit, Failure *failure) {
  return WriteAfter(
      image.header, image.pixels, image.trailer, image.tail.get(), destination, options,
      [&] { return work(image.pixels); }, stop_before_commit, failure);
}

} // namespace vantorell
