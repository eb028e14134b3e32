// Private files (keys) on POSIX: regular files readable by their owner only,
// and for a key named explicitly, pipes and fifos too.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_posix.hpp"

namespace vantorell::platform {

namespace {

PrivateFile Refused(PrivateFile result, PrivateFileFault fault, int error) {
  result.fault = fault;
  result.system_error = error;
  errno = error;
  return result;
}

// The rules for a regular private file, from its fstat.
PrivateFileFault FaultOf(const struct stat &st, std::size_t max_size) noexcept {
  if (!S_ISREG(st.st_mode)) {
    return PrivateFileFault::NotRegular;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return PrivateFileFault::Exposed;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return PrivateFileFault::Writable;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) {
    return PrivateFileFault::TooLarge;
  }
  return PrivateFileFault::None;
}

// Reads a regular file from its start, without moving a shared descriptor's
// position; one byte more than `max_size` tells that it grew since fstat.
PrivateFile ReadRegular(int fd, std::size_t max_size) {
  PrivateFile result;
  result.contents.assign(max_size + 1, '\0');
  std::size_t got = 0;
  while (got < result.contents.size()) {
    const std::int64_t n =
        ReadAtOnce(fd, result.contents.data() + got, result.contents.size() - got, got);
    if (n < 0) {
      return Refused(std::move(result), PrivateFileFault::Unreadable, errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_size) {
    return Refused(std::move(result), PrivateFileFault::TooLarge, 0);
  }
  result.contents.resize(got);
  return result;
}

// Reads a pipe or fifo to its end, waiting for its writer.
PrivateFile ReadStream(int fd, std::size_t max_size) {
  PrivateFile result;
  result.contents.assign(max_size + 1, '\0');
  std::size_t got = 0;
  while (got <= max_size) {
    const ssize_t n = ::read(fd, result.contents.data() + got, result.contents.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) { // a descriptor left non-blocking by its maker
      pollfd wait{fd, POLLIN, 0};
      (void)::poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      return Refused(std::move(result), PrivateFileFault::Unreadable, errno);
    }
  }
  if (got > max_size) {
    return Refused(std::move(result), PrivateFileFault::TooLarge, 0);
  }
  result.contents.resize(got);
  return result;
}

// Reads a descriptor that must hold a private regular file.
PrivateFile ReadChecked(int fd, std::size_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Refused(PrivateFile{}, PrivateFileFault::Unreadable, errno);
  }
  if (const PrivateFileFault fault = FaultOf(st, max_size); fault != PrivateFileFault::None) {
    return Refused(PrivateFile{}, fault, 0);
  }
  return ReadRegular(fd, max_size);
}

} // namespace

PrivateFile ReadPrivateFile(const char *path, std::size_t max_size) {
  // O_NONBLOCK: a fifo or device is refused below rather than waited on.
  File file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENOENT) {
      return Refused(PrivateFile{}, PrivateFileFault::Missing, error);
    }
    if (error == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      return Refused(PrivateFile{}, PrivateFileFault::NotRegular, 0);
    }
    return Refused(PrivateFile{}, PrivateFileFault::Unreadable, error);
  }
  return ReadChecked(file.fd(), max_size);
}

PrivateFile ReadPrivateDescriptor(int fd, std::size_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Refused(PrivateFile{}, PrivateFileFault::Unreadable, errno);
  }
  if (S_ISFIFO(st.st_mode)) {
    return ReadStream(fd, max_size);
  }
  return ReadChecked(fd, max_size);
}

PrivateFile ReadKeySource(const char *path, std::size_t max_size) {
  // /dev/stdin is a link to descriptor 0, read as /dev/fd/0 is: through the
  // descriptor, so that a pipe there is taken.
  if (const int fd =
          std::string_view(path) == "/dev/stdin" ? STDIN_FILENO : posix::DescriptorOf(path);
      fd >= 0) {
    return ReadPrivateDescriptor(fd, max_size);
  }
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Opened to block until the writer comes; still never through a link.
    File fifo(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fifo.fd() < 0) {
      return Refused(PrivateFile{}, PrivateFileFault::Unreadable, errno);
    }
    if (::fstat(fifo.fd(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return Refused(PrivateFile{}, PrivateFileFault::NotRegular, 0);
    }
    return ReadStream(fifo.fd(), max_size);
  }
  return ReadPrivateFile(path, max_size);
}

} // namespace vantorell::platform
