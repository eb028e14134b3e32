// Open files and single reads and writes on POSIX.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_posix.hpp"

namespace vantorell::platform {

namespace posix {

// Takes only plain digits after the prefix: "/dev/fd/7" gives 7, while "/dev/fd/", "/dev/fd/-1"
// and "/dev/fd/7/x" give -1. The length limit keeps the sum below from overflowing, and 2147483648
// passes it but is turned down by the INT_MAX check.
int DescriptorOf(std::string_view path) noexcept {
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (path.starts_with(prefix) && path.size() > prefix.size() &&
        path.size() - prefix.size() <= 10) {
      std::int64_t fd = 0; // ten digits fit; above INT_MAX no descriptor is
      for (const char c : path.substr(prefix.size())) {
        if (c < '0' || c > '9') {
          return -1;
        }
        fd = fd * 10 + (c - '0');
      }
      return fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
  }
  return -1;
}

void Refuse(const ReplaceOptions &options, const std::string &why, int error) {
  if (options.refusal != nullptr) {
    *options.refusal = why;
  }
  // Set last, since copying the text may allocate memory and change errno.
  errno = error;
}

} // namespace posix

File &File::operator=(File &&other) noexcept {
  // Without this check, assigning a file to itself would close its descriptor and then keep the
  // dead number.
  if (this != &other) {
    if (fd_ >= 0) {
      const SystemErrorKeeper keep;
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    // Files are often closed while a failure is on its way to the caller, as on the early returns
    // of OpenSource; the close must not replace that errno.
    const SystemErrorKeeper keep;
    ::close(fd_);
  }
}

Result<OpenedSource> OpenSource(const char *path) {
  // O_NONBLOCK: a fifo is refused below rather than waited on; regular files
  // ignore the flag.
  File file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) {
    return Status::Source;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size belong to the file that
  // will be read even if the path is renamed meanwhile.
  if (::fstat(file.fd(), &st) != 0) {
    return Status::Source;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    // No call failed here, so errno is set by hand: EISDIR for a folder, 0 for a fifo or device.
    errno = posix::NotRegularError(st.st_mode);
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<FileStamp> StampOf(const File &file) noexcept {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  const auto ns = [](const struct timespec &t) {
    // Seconds are widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

void RemoveFile(const char *path) noexcept {
  (void)::unlink(path);
}

std::int64_t ReadOnce(int fd, void *buffer, std::size_t size) noexcept {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t WriteOnce(int fd, const void *data, std::size_t size) noexcept {
  ssize_t put;
  do {
    // Only an interruption before any byte moved is retried; a short count goes back to the
    // caller, which must loop.
    put = ::write(fd, data, size);
  } while (put < 0 && errno == EINTR);
  return put;
}

std::int64_t ReadAtOnce(int fd, void *buffer, std::size_t size, std::uint64_t offset) noexcept {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t WriteAtOnce(int fd, const void *data, std::size_t size,
                         std::uint64_t offset) noexcept {
  ssize_t put;
  do {
    // On Linux a descriptor with O_APPEND appends here whatever the offset, so this needs one
    // opened without it.
    put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  return put;
}

bool SeekTo(int fd, std::uint64_t offset) noexcept {
  // lseek returns the new position, so 0 is a success; a pipe gives -1.
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

} // namespace vantorell::platform
