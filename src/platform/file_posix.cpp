#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "platform/file.hpp"

namespace vantorell::platform {

namespace {

// Symbolic links a destination may pass through before we give up, as the
// kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

// Temporary names tried before giving up on collisions.
constexpr int kNameAttempts = 8;

std::atomic<bool> g_force_named{false};

std::string ParentPrefix(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FolderOf(const std::string &path) {
  const std::string prefix = ParentPrefix(path);
  return prefix.empty() ? std::string(".") : prefix;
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

// The errors with which open(O_TMPFILE) says the kernel or the filesystem
// cannot make unnamed files (EISDIR: kernels that predate the flag).
bool TmpfileUnsupported(int error) noexcept {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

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
  File dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) {
    (void)::fsync(dir.fd());
  }
}

// The error for an existing node that is not a regular file: a folder gives
// the one opening it for writing would; for the rest no system call failed.
int NotRegularError(mode_t mode) noexcept {
  return S_ISDIR(mode) ? EISDIR : 0;
}

} // namespace

void ForceNamedTemporaries(bool force) noexcept {
  g_force_named.store(force, std::memory_order_relaxed);
}

File &File::operator=(File &&other) noexcept {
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
  if (::fstat(file.fd(), &st) != 0) {
    return Status::Source;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    errno = NotRegularError(st.st_mode);
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

PrivateFile ReadPrivateFile(const char *path, std::size_t max_size) {
  PrivateFile result;
  auto fail = [&](PrivateFileFault fault, int error) {
    result.fault = fault;
    result.system_error = error;
    errno = error;
    return std::move(result);
  };
  // O_NONBLOCK: a fifo or device is refused below rather than waited on.
  File file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENOENT) {
      return fail(PrivateFileFault::Missing, error);
    }
    if (error == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(PrivateFileFault::NotRegular, 0);
    }
    return fail(PrivateFileFault::Unreadable, error);
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return fail(PrivateFileFault::Unreadable, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(PrivateFileFault::NotRegular, 0);
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return fail(PrivateFileFault::Exposed, 0);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(PrivateFileFault::Writable, 0);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) {
    return fail(PrivateFileFault::TooLarge, 0);
  }
  result.contents.assign(max_size + 1, '\0');
  auto got = file.ReadUpTo(result.contents.data(), result.contents.size());
  if (!got.ok()) {
    return fail(PrivateFileFault::Unreadable, errno);
  }
  if (got.value() > max_size) { // it grew since fstat
    return fail(PrivateFileFault::TooLarge, 0);
  }
  result.contents.resize(got.value());
  return result;
}

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  std::string target(destination);
  if (!options.private_file) {
    // Writing through a link replaces its target; a private file never
    // follows one (with replace_existing the link itself is replaced).
    auto resolved = ResolveDestination(std::move(target));
    if (!resolved.ok()) {
      return resolved.status();
    }
    target = std::move(resolved).value();
  }
  struct stat existing {};
  const bool exists = options.private_file ? ::lstat(target.c_str(), &existing) == 0
                                           : ::stat(target.c_str(), &existing) == 0;
  if (exists && options.private_file && !options.replace_existing) {
    errno = EEXIST;
    return Status::Destination;
  }
  // Renaming over a folder, fifo or device would replace the node itself
  // (as root even /dev/null): only regular files (and, for a private file, a
  // link in place of one) are replaced.
  if (exists && !S_ISREG(existing.st_mode) &&
      !(options.private_file && S_ISLNK(existing.st_mode))) {
    errno = NotRegularError(existing.st_mode);
    return Status::Destination;
  }
  const std::string prefix = ParentPrefix(target);
  if (target.size() == prefix.size()) {
    errno = target.empty() ? ENOENT : EISDIR;
    return Status::Destination;
  }
  // 0666 less the umask, as a newly created destination would get; an
  // existing one keeps its mode, a private one is the owner's alone.
  const mode_t create_mode = options.private_file ? 0600 : 0666;
  const bool keep_mode = exists && !options.private_file;
  auto finish = [&](Replacement replacement) -> Result<Replacement> {
    replacement.exclusive_ = options.private_file && !options.replace_existing;
    const mode_t mode = keep_mode ? existing.st_mode & 07777 : 0600;
    if ((keep_mode || options.private_file) && ::fchmod(replacement.file_.fd(), mode) != 0) {
      return Status::Destination;
    }
    return replacement;
  };

  if (!g_force_named.load(std::memory_order_relaxed)) {
    // Read and write: a shared writable mapping needs both (Map).
    File unnamed(::open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode));
    if (unnamed.fd() >= 0) {
      Replacement replacement(std::move(unnamed), std::string(), std::move(target));
      replacement.names_ = options.temporaries;
      return finish(std::move(replacement));
    }
    if (!TmpfileUnsupported(errno)) {
      return Status::Destination;
    }
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto temporary = TemporaryName(prefix);
    if (!temporary) {
      return Status::Destination;
    }
    // Recorded before it exists, so that no moment leaves it unrecorded.
    Replacement replacement(File(), std::string(), target);
    replacement.names_ = options.temporaries;
    replacement.Record(*temporary);
    replacement.file_ = File(::open(
        temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
    if (replacement.file_.fd() < 0) {
      if (errno == EEXIST) {
        continue; // someone else's file: the destructor only forgets the name
      }
      return Status::Destination;
    }
    replacement.temporary_ = std::move(*temporary);
    return finish(std::move(replacement));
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
    put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  return put;
}

bool SeekTo(int fd, std::uint64_t offset) noexcept {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void WriteMapping::Unmap() noexcept {
  if (data_ != nullptr) {
    (void)::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

Result<WriteMapping> Replacement::Map(std::uint64_t size) {
#if defined(__linux__)
  // Only an unnamed temporary: no one else can open it and shorten it, which
  // would fault the writes through the mapping.
  if (!temporary_.empty() || size == 0 || size > SIZE_MAX) {
    return WriteMapping();
  }
  // Only on tmpfs, where the file is memory: on a disk filesystem every page
  // written through a mapping takes a fault that maps its blocks, and 16
  // threads filling 36 MB on ext4 took twice as long as writing it.
  struct statfs fs {};
  if (::fstatfs(file_.fd(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return WriteMapping();
  }
  // Reserving the blocks first makes a full disk an error here, not a fault
  // on some later write to the mapping.
  int reserved;
  do {
    reserved = ::fallocate(file_.fd(), 0, 0, static_cast<off_t>(size));
  } while (reserved != 0 && errno == EINTR);
  if (reserved != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      return WriteMapping();
    }
    return Status::Destination;
  }
  void *data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      file_.fd(), 0);
  if (data == MAP_FAILED) {
    return WriteMapping(); // the writes fill the reserved space instead
  }
  return WriteMapping(static_cast<std::uint8_t *>(data), static_cast<std::size_t>(size));
#else
  (void)size;
  return WriteMapping();
#endif
}

Status Replacement::Commit() {
  if (committed_) {
    errno = EINVAL;
    return Status::Destination;
  }
  if (::fsync(file_.fd()) != 0) {
    return Status::Destination;
  }
  if (temporary_.empty()) { // unnamed: it gets its first name only now
    if (exclusive_) {
      if (!LinkUnnamed(file_.fd(), target_)) {
        return Status::Destination;
      }
      file_ = File();
      committed_ = true;
      SyncFolder(target_);
      return Status::Ok;
    }
    for (int attempt = 0;; ++attempt) {
      auto name = TemporaryName(ParentPrefix(target_));
      if (!name) {
        return Status::Destination;
      }
      Record(*name);
      if (LinkUnnamed(file_.fd(), *name)) {
        temporary_ = std::move(*name);
        break;
      }
      Forget();
      if (errno != EEXIST || attempt + 1 == kNameAttempts) {
        return Status::Destination;
      }
    }
  }
  file_ = File(); // data is on disk after fsync; close before the rename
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
  committed_ = true;
  SyncFolder(target_);
  return Status::Ok;
}

} // namespace vantorell::platform
