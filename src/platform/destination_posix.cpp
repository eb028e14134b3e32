// What a destination path names on POSIX: an open descriptor, a device or a
// fifo written as a stream, or a file to replace, symbolic links followed
// where they may be.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_posix.hpp"

namespace vantorell::platform::posix {

namespace {

// Symbolic links a destination may pass through before we give up, as the
// kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

// True when the kernel's fs.protected_symlinks rule forbids following the
// link `st` at `path`: the link sits in a sticky world-writable folder and
// belongs to neither the caller nor the folder's owner. Following links in
// user space skips the kernel's check, so it is made here whatever the
// sysctl says.
bool ProtectedLink(const std::string &path, const struct stat &st) {
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0) {
    return false;
  }
  const bool sticky_shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return sticky_shared && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid;
}

// Follows a destination that is a symbolic link (also a dangling one) to the
// path that writing through it would create or replace.
Result<std::string> ResolveDestination(std::string path, const ReplaceOptions &options) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return path;
    }
    if (ProtectedLink(path, st)) {
      Refuse(options,
             "is a symbolic link in a sticky world-writable folder, owned by neither you nor the "
             "folder's owner: not followed (the kernel's fs.protected_symlinks rule)",
             EACCES);
      return Status::Destination;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
      if (length >= 0) {
        errno = ENAMETOOLONG;
      }
      return Status::Destination;
    }
    std::string next(target, static_cast<std::size_t>(length));
    path = next.front() == '/' ? next : ParentPrefix(path) + next;
  }
  errno = ELOOP;
  return Status::Destination;
}

// The descriptor that a path names (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), or -1. Opening such a path would open the file again at
// offset 0, or fail for a socket: writing through the descriptor itself keeps
// its offset and O_APPEND.
int DescriptorOfPath(std::string_view path) noexcept {
  if (path == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (path == "/dev/stderr") {
    return STDERR_FILENO;
  }
  return DescriptorOf(path);
}

// A plan to write in order through `fd`, which it then owns.
Result<DestinationPlan> Stream(DestinationPlan plan, int fd, const ReplaceOptions &options) {
  if (fd < 0) {
    return Status::Destination;
  }
  plan.stream = File(fd);
  if (::isatty(fd) == 1) {
    Refuse(options, "is a terminal: redirect it to a file or a pipe to receive the image", 0);
    return Status::Destination;
  }
  return plan;
}

// A descriptor named by its path, duplicated to be written in order.
Result<DestinationPlan> ThroughDescriptor(DestinationPlan plan, int fd,
                                          const ReplaceOptions &options) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return Status::Destination; // EBADF: no such descriptor is open
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return Status::Destination;
  }
  return Stream(std::move(plan), ::fcntl(fd, F_DUPFD_CLOEXEC, 0), options);
}

// A path that is not a private file: writing through a link replaces its
// target, and what is not a regular file is written as a stream or refused.
Result<DestinationPlan> ThroughLinks(DestinationPlan plan, const ReplaceOptions &options) {
  auto resolved = ResolveDestination(plan.target, options);
  if (!resolved.ok()) {
    return resolved.status();
  }
  const char *path = plan.target.c_str();
  plan.exists = ::stat(path, &plan.existing) == 0;
  if (!plan.exists && errno != ENOENT) {
    return Status::Destination;
  }
  const mode_t mode = plan.existing.st_mode;
  if (!plan.exists && resolved.value() != plan.target) {
    Refuse(options,
           "is a symbolic link to nothing (" + resolved.value() +
               "): no file is made from a link's text",
           ENOENT);
    return Status::Destination;
  }
  // Each file is opened before the plan moves into Stream: `path` points into
  // the plan, and the order in which arguments are made is the compiler's.
  if (plan.exists && S_ISCHR(mode)) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    return Stream(std::move(plan), fd, options);
  }
  if (plan.exists && S_ISFIFO(mode)) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC); // waits for a reader
    return Stream(std::move(plan), fd, options);
  }
  if (plan.exists && S_ISSOCK(mode)) {
    Refuse(options, "is a socket: pass it as an open descriptor (/dev/fd/N)", 0);
    return Status::Destination;
  }
  struct stat at_target {};
  if (plan.exists && S_ISREG(mode) &&
      (::lstat(resolved.value().c_str(), &at_target) != 0 ||
       at_target.st_dev != plan.existing.st_dev || at_target.st_ino != plan.existing.st_ino)) {
    // A link whose text names no path to this file (a memfd or a deleted
    // file through /proc/PID/fd): only the kernel can reach it.
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    return Stream(std::move(plan), fd, options);
  }
  plan.target = std::move(resolved).value();
  return plan;
}

} // namespace

Result<DestinationPlan> PlanDestination(const char *destination, const ReplaceOptions &options) {
  DestinationPlan plan;
  plan.target = destination;
  if (options.private_file) {
    // A private file never follows a link: with replace_existing the link
    // itself is replaced.
    plan.exists = ::lstat(destination, &plan.existing) == 0;
    return plan;
  }
  if (const int fd = DescriptorOfPath(plan.target); fd >= 0) {
    return ThroughDescriptor(std::move(plan), fd, options);
  }
  return ThroughLinks(std::move(plan), options);
}

} // namespace vantorell::platform::posix
