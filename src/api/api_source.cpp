/*
 * Opens a source to look at its first bytes, then yields its whole content. OpenAndSniff runs
 * first and its result is moved into ReadWhole, because bytes taken from a stream cannot be read
 * again: the open descriptor and the head must travel together. A regular file is simply opened
 * anew. On Windows every path takes the regular route.
 */
#include "api/api_source.hpp"

#include <cerrno>
#include <string_view>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/system.hpp"
#if !defined(_WIN32)
#include "platform/file_posix.hpp"
#endif

namespace vantorell::api {

namespace {

// Picks up the system's error itself, so call it right after the step that failed, before another
// call can replace the code.
Status SourceFault(Failure &failure, const char *path, const char *reason) {
  return SetFailure(&failure, Status::Source, path, reason, platform::SystemError());
}

#if !defined(_WIN32)
// A fifo, a character device or a socket is read as a stream, not opened as
// a file.
bool IsStreamPath(const char *path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a fifo counts as a stream. When stat fails the
  // answer is false, and the path goes on to OpenSource.
  return ::stat(path, &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

// A stream named by a descriptor we hold (/dev/stdin, /dev/fd/N) is read
// through that descriptor: a socket cannot be opened by its path (ENXIO).
int OpenStream(const char *path) {
  const int held =
      std::string_view(path) == "/dev/stdin" ? STDIN_FILENO : platform::posix::DescriptorOf(path);
  if (held >= 0) {
    // A duplicate can be closed without closing the descriptor it came from, though both share one
    // read position.
    return ::fcntl(held, F_DUPFD_CLOEXEC, 0);
  }
  // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}
#endif

Status ReadRest(const platform::File &stream, std::vector<std::uint8_t> &bytes, const char *path,
                Failure &failure) {
  std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
  for (;;) {
    const std::int64_t got = platform::ReadOnce(stream.fd(), chunk.data(), chunk.size());
    if (got < 0) {
      return SourceFault(failure, path, "cannot read the source");
    }
    // Only a read of zero bytes ends the loop; a short read is normal for a pipe and just means
    // another round.
    if (got == 0) {
      return Status::Ok;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
}

} // namespace

Result<OpenedStream> OpenAndSniff(const char *path, Failure &failure) {
  OpenedStream opened;
  opened.head.resize(kSniffSize);
#if !defined(_WIN32)
  if (IsStreamPath(path)) {
    opened.is_stream = true;
    opened.file = platform::File(OpenStream(path));
    if (opened.file.fd() < 0) {
      return SourceFault(failure, path, "cannot open the source");
    }
    auto got = opened.file.ReadUpTo(opened.head.data(), opened.head.size());
    if (!got.ok()) {
      return SourceFault(failure, path, "cannot read the source");
    }
    // Cut to what arrived: a 10-byte source leaves a head of 10, not 32.
    opened.head.resize(got.value());
    return opened;
  }
#endif
  auto source = platform::OpenSource(path);
  if (!source.ok()) {
    return SourceFault(failure, path, "cannot open the source");
  }
  auto got = source->file.ReadUpTo(opened.head.data(), opened.head.size());
  if (!got.ok()) {
    return SourceFault(failure, path, "cannot read the source");
  }
  opened.head.resize(got.value());
  return opened;
}

Result<std::vector<std::uint8_t>> ReadWhole(const char *path, OpenedStream opened,
                                            Failure &failure) {
  std::vector<std::uint8_t> bytes;
  if (opened.is_stream) {
    // The head becomes the front of the result: of a 100-byte stream, 32 bytes are here already
    // and ReadRest appends the other 68.
    bytes = std::move(opened.head);
    if (const Status status = ReadRest(opened.file, bytes, path, failure); status != Status::Ok) {
      return status;
    }
    return bytes;
  }
  auto source = platform::OpenSource(path);
  if (!source.ok()) {
    return SourceFault(failure, path, "cannot open the source");
  }
  bytes.resize(static_cast<std::size_t>(source->size));
  auto got = source->file.ReadUpTo(bytes.data(), bytes.size());
  if (!got.ok()) {
    return SourceFault(failure, path, "cannot read the source");
  }
  // The size was taken at opening, so a file that has shrunk since is cut to the bytes really
  // read, with no zeros left at its end.
  bytes.resize(got.value());
  return bytes;
}

} // namespace vantorell::api
