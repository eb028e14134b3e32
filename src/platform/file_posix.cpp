#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"

namespace vantorell::platform {

namespace {

// Symbolic links a destination may pass through before we give up, as the
// kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

std::string ParentPrefix(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows a destination that is a symbolic link (also a dangling one) to the
// path that writing through it would create or replace.
Result<std::string> ResolveDestination(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return path;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
      return Status::Destination;
    }
    std::string next(target, static_cast<std::size_t>(length));
    path = next.front() == '/' ? next : ParentPrefix(path) + next;
  }
  return Status::Destination;
}

bool RandomSuffix(char (&out)[17]) {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  out[16] = '\0';
  return true;
}

} // namespace

int SystemError() noexcept {
  return errno;
}

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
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
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<OpenedSource> OpenPrivateFile(const char *path) {
  // O_NONBLOCK: a fifo or device is refused below rather than waited on.
  File file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) {
    return Status::Source;
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  (void)options; // not used yet
  auto resolved = ResolveDestination(destination);
  if (!resolved.ok()) {
    return resolved.status();
  }
  std::string target = std::move(resolved).value();
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Renaming over a folder, fifo or device would replace the node itself
  // (as root even /dev/null): only regular files are replaced.
  if (exists && !S_ISREG(existing.st_mode)) {
    return Status::Destination;
  }
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) {
    return Status::Destination;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    char suffix[17];
    if (!RandomSuffix(suffix)) {
      return Status::Destination;
    }
    // A short fixed-form name: the destination's own may already be at NAME_MAX.
    std::string temporary = ParentPrefix(target) + ".vantorell-" + suffix + ".tmp";
    // 0666 less the umask, as a newly created destination would get.
    File file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.fd() < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return Status::Destination;
    }
    Replacement replacement(std::move(file), std::move(temporary), std::move(target));
    if (exists && ::fchmod(replacement.file_.fd(), existing.st_mode & 07777) != 0) {
      return Status::Destination;
    }
    return replacement;
  }
  return Status::Destination;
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
    put = ::write(fd, data, size);
  } while (put < 0 && errno == EINTR);
  return put;
}

Status Replacement::Commit() {
  if (committed_ || ::fsync(file_.fd()) != 0) {
    return Status::Destination;
  }
  file_ = File(); // data is on disk after fsync; close before the rename
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return Status::Destination;
  }
  committed_ = true;
  // The rename is durable only once the folder itself is synced.
  const std::string folder = ParentPrefix(target_);
  File dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) {
    (void)::fsync(dir.fd());
  }
  return Status::Ok;
}

} // namespace vantorell::platform
