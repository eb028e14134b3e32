// Putting a finished replacement in its destination's place on POSIX.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_posix.hpp"

namespace vantorell::platform {

namespace {

// Gives the unnamed file `fd` the name `path`. Fails with EEXIST when the name
// is taken: linkat never replaces.
bool LinkUnnamed(int fd, const std::string &path) noexcept {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  const int error = errno;
  if (error == EEXIST) {
    return false;
  }
  // Without /proc, AT_EMPTY_PATH does the same where the kernel allows it.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    errno = error;
  }
  return false;
}

// The rename or link is durable only once the folder itself is synced.
void SyncFolder(const std::string &path) noexcept {
  File dir(::open(posix::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) {
    (void)::fsync(dir.fd());
  }
}

} // namespace

Status Replacement::Commit() {
  if (committed_) {
    errno = EINVAL;
    return Status::Destination;
  }
  if (stream_) {
    // A stream has no rename to wait for; a file behind it (a memfd, a
    // deleted file) is synced where it can be.
    if (sync_ && ::fsync(file_.fd()) != 0 && errno != EINVAL && errno != EROFS) {
      return Status::Destination;
    }
    file_ = File();
    committed_ = true;
    return Status::Ok;
  }
  if (sync_ && ::fsync(file_.fd()) != 0) {
    return Status::Destination;
  }
  if (temporary_.empty()) { // unnamed: it gets its first name only now
    // A new destination, or a private one that must not replace another,
    // is linked straight to its name: no temporary name for a kill to leave
    // behind. Someone else's file made since Create() is replaced, as it
    // would have been a moment later.
    if (fresh_ || exclusive_) {
      if (LinkUnnamed(file_.fd(), target_)) {
        return Placed();
      }
      if (exclusive_ || errno != EEXIST) {
        return Status::Destination;
      }
    }
    if (const Status named = NameUnnamed(); named != Status::Ok) {
      return named;
    }
  }
  // The file stays open, and so locked as in use, until it has its place.
  if (exclusive_) {
    // link() never replaces: an existing destination fails with EEXIST.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
      return Status::Destination;
    }
    (void)::unlink(temporary_.c_str());
  } else if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return Status::Destination;
  }
  Forget();
  return Placed();
}

Status Replacement::NameUnnamed() {
  for (int attempt = 0;; ++attempt) {
    auto name = TemporaryName(posix::ParentPrefix(target_));
    if (!name) {
      return Status::Destination;
    }
    Record(*name);
    if (LinkUnnamed(file_.fd(), *name)) {
      temporary_ = std::move(*name);
      return Status::Ok;
    }
    Forget();
    if (errno != EEXIST || attempt + 1 == posix::kNameAttempts) {
      return Status::Destination;
    }
  }
}

Status Replacement::Placed() noexcept {
  file_ = File();
  committed_ = true;
  if (sync_) {
    SyncFolder(target_);
  }
  return Status::Ok;
}

} // namespace vantorell::platform
