// Copying a run of one file's bytes into another on POSIX.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <unistd.h>

#include "platform/file.hpp"

namespace vantorell::platform {

// With `sequential`, `offset` and `size` are ignored and input is read until it ends. Output goes
// to the current position of `to`, and a failure leaves there what was already written.
Status CopyBytes(const File &from, std::uint64_t offset, std::uint64_t size, bool sequential,
                 int to, bool to_is_stream) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // The kernel copies between files without our memory; it does not take
  // every pair of files (pipes, other filesystems), and then chunks do.
  bool kernel = !sequential && !to_is_stream;
  std::unique_ptr<std::uint8_t[]> buffer;
  for (std::uint64_t done = 0; sequential || done < size;) {
    // A `size` of 2.5 MiB is asked for as 1 MiB, 1 MiB and 512 KiB.
    const std::size_t want =
        sequential ? kChunk
                   : static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunk));
    if (kernel) {
      // The call advances this local offset, not the position of `from`, so it is rebuilt from
      // `done` after a short copy.
      auto in = static_cast<loff_t>(offset + done);
      const ssize_t copied = ::copy_file_range(from.fd(), &in, to, nullptr, want, 0);
      if (copied > 0) {
        done += static_cast<std::uint64_t>(copied);
        continue;
      }
      if (copied == 0) {
        // No system call failed here, so errno must not carry an older reason.
        errno = 0;
        return Status::Format; // the file ended first
      }
      // EBADF also covers a target opened for appending. `done` is kept, so the chunks resume
      // where the kernel stopped.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return errno == EIO ? Status::Source : Status::Destination;
      }
      kernel = false;
    }
    if (!buffer) {
      buffer.reset(new (std::nothrow) std::uint8_t[kChunk]);
      if (!buffer) {
        errno = ENOMEM;
        return Status::Memory;
      }
    }
    const std::int64_t got = sequential ? ReadOnce(from.fd(), buffer.get(), want)
                                        : ReadAtOnce(from.fd(), buffer.get(), want, offset + done);
    if (got < 0) {
      return Status::Source;
    }
    if (got == 0) {
      if (sequential) {
        return Status::Ok;
      }
      errno = 0;
      return Status::Format;
    }
    // A write may take only part of the chunk; zero counts as failure, or this loop would never
    // end.
    for (std::size_t put = 0; put < static_cast<std::size_t>(got);) {
      const std::int64_t wrote =
          WriteOnce(to, buffer.get() + put, static_cast<std::size_t>(got) - put);
      if (wrote <= 0) {
        return Status::Destination;
      }
      put += static_cast<std::size_t>(wrote);
    }
    done += static_cast<std::uint64_t>(got);
  }
  return Status::Ok;
}

} // namespace vantorell::platform
