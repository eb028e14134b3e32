// What the BMP reader and writer share: the size of their buffers, when and
// how they cut the rows into bands for several threads, and the check that a
// source did not change while it was read. Internal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/status.hpp"
#include "platform/file.hpp"
#include "platform/parallel.hpp"
#include "platform/system.hpp"

namespace vantorell::bmp_io {

inline constexpr const char *kChanged = "changed while it was read";

// Status::Source when the file's size or times differ from `stamp` (a file
// rewritten while it was read: its bytes may be torn); Status::Ok when they
// match or the platform keeps no stamp.
inline Status CheckUnchanged(const platform::File &file,
                             const std::optional<platform::FileStamp> &stamp) {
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

// I/O moves through buffers of this size: big enough for one system call per
// megabyte, small next to any real image.
inline constexpr std::size_t kIoChunk = std::size_t{1} << 20;

// Small files get a buffer of their own size, never below a few pixels' worth.
inline std::size_t ChunkFor(std::uint64_t bytes) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, 64, kIoChunk));
}

// Images of this many pixel bytes or more are read and written by several
// threads (when the options allow), at least `band_bytes` a thread: reading
// and writing through a mapping take kBandBytes, writing at offsets (which
// one file's lock serialises) kWriteBandBytes.
inline constexpr std::uint64_t kParallelIoBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kBandBytes = std::uint64_t{2} << 20;
inline constexpr std::uint64_t kWriteBandBytes = std::uint64_t{4} << 20;

// How many bands to cut the rows into: 1 keeps to the caller's thread.
inline unsigned IoBands(unsigned threads, std::uint32_t height, std::uint64_t stride,
                        std::uint64_t band_bytes = kBandBytes) noexcept {
  const std::uint64_t bytes = stride * height;
  if (!platform::kPositionalIo || threads < 2 || bytes < kParallelIoBytes || stride > kIoChunk) {
    return 1;
  }
  return static_cast<unsigned>(
      std::min<std::uint64_t>({threads, bytes / band_bytes, platform::kMaxParts}));
}

// Rows are taken by the threads in runs of about this many bytes.
inline constexpr std::uint64_t kRunBytes = std::uint64_t{256} << 10;

inline std::uint32_t RowsPerRun(std::uint64_t stride) noexcept {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(kRunBytes / stride, 1));
}

} // namespace vantorell::bmp_io
