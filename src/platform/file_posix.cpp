#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <signal.h>
#include <string_view>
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

void Refuse(const ReplaceOptions &options, const std::string &why, int error) {
  if (options.refusal != nullptr) {
    *options.refusal = why;
  }
  errno = error;
}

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

// Returns N for "/dev/fd/N" or "/proc/self/fd/N", else -1.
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

namespace {

PrivateFile Refused(PrivateFile result, PrivateFileFault fault, int error) {
  result.fault = fault;
  result.system_error = error;
  errno = error;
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

} // namespace

PrivateFile ReadPrivateDescriptor(int fd, std::size_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Refused(PrivateFile{}, PrivateFileFault::Unreadable, errno);
  }
  if (S_ISFIFO(st.st_mode)) {
    return ReadStream(fd, max_size);
  }
  if (!S_ISREG(st.st_mode)) {
    return Refused(PrivateFile{}, PrivateFileFault::NotRegular, 0);
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Refused(PrivateFile{}, PrivateFileFault::Exposed, 0);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(PrivateFile{}, PrivateFileFault::Writable, 0);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) {
    return Refused(PrivateFile{}, PrivateFileFault::TooLarge, 0);
  }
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

PrivateFile ReadKeySource(const char *path, std::size_t max_size) {
  // /dev/stdin is a link to descriptor 0, read as /dev/fd/0 is: through the
  // descriptor, so that a pipe there is taken.
  if (const int fd = std::string_view(path) == "/dev/stdin" ? STDIN_FILENO : DescriptorOf(path);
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

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  std::string target(destination);
  // A stream destination: written in order through `fd`, which it owns.
  auto stream = [&](int fd) -> Result<Replacement> {
    if (fd < 0) {
      return Status::Destination;
    }
    Replacement replacement(File(fd), std::string(), target);
    replacement.stream_ = true;
    if (::isatty(fd) == 1) {
      Refuse(options, "is a terminal: redirect it to a file or a pipe to receive the image", 0);
      return Status::Destination;
    }
    return replacement;
  };
  if (!options.private_file) {
    if (const int fd = DescriptorOfPath(target); fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0) {
        return Status::Destination; // EBADF: no such descriptor is open
      }
      if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return Status::Destination;
      }
      return stream(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
  }
  struct stat existing {};
  bool exists = false;
  if (!options.private_file) {
    // Writing through a link replaces its target; a private file never
    // follows one (with replace_existing the link itself is replaced).
    auto resolved = ResolveDestination(target, options);
    if (!resolved.ok()) {
      return resolved.status();
    }
    exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
      return Status::Destination;
    }
    struct stat at_target {};
    const bool linked = resolved.value() != target;
    if (!exists && linked) {
      Refuse(options,
             "is a symbolic link to nothing (" + resolved.value() +
                 "): no file is made from a link's text",
             ENOENT);
      return Status::Destination;
    }
    if (exists && S_ISCHR(existing.st_mode)) {
      return stream(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (exists && S_ISFIFO(existing.st_mode)) {
      return stream(::open(target.c_str(), O_WRONLY | O_CLOEXEC)); // waits for a reader
    }
    if (exists && S_ISSOCK(existing.st_mode)) {
      Refuse(options, "is a socket: pass it as an open descriptor (/dev/fd/N)", 0);
      return Status::Destination;
    }
    if (exists && S_ISREG(existing.st_mode) &&
        (::lstat(resolved.value().c_str(), &at_target) != 0 ||
         at_target.st_dev != existing.st_dev || at_target.st_ino != existing.st_ino)) {
      // A link whose text names no path to this file (a memfd or a deleted
      // file through /proc/PID/fd): only the kernel can reach it.
      return stream(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    }
    target = std::move(resolved).value();
  } else {
    exists = ::lstat(target.c_str(), &existing) == 0;
  }
  if (exists && options.private_file && !options.replace_existing) {
    errno = EEXIST;
    return Status::Destination;
  }
  // Renaming over a folder or a device would replace the node itself (as
  // root even /dev/null): only regular files (and, for a private file, a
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
    replacement.fresh_ = !exists;
    replacement.sync_ = options.sync;
    mode_t mode = keep_mode ? existing.st_mode & 07777 : 0600;
    if (keep_mode) {
      // The owner and group stay where we may set them (root, or the same
      // owner and one of our groups); a setuid or setgid bit never passes to
      // a file of another owner or group.
      const int fd = replacement.file_.fd();
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        mode &= ~mode_t{S_ISUID};
        if (::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
          mode &= ~mode_t{S_ISGID};
        }
      }
    }
    if ((keep_mode || options.private_file) && ::fchmod(replacement.file_.fd(), mode) != 0) {
      return Status::Destination;
    }
    return replacement;
  };
  // A replacement needs a new file in the folder; say so where the folder
  // refuses one though the file itself could be written.
  auto folder_refused = [&]() {
    const int error = errno;
    if (exists && (error == EACCES || error == EPERM)) {
      Refuse(options,
             "cannot write the destination: replacing it atomically needs a new file in its "
             "folder " +
                 FolderOf(target) + ", which cannot be written",
             error);
    }
    return Status::Destination;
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
      return folder_refused();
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
      return folder_refused();
    }
    replacement.temporary_ = std::move(*temporary);
    return finish(std::move(replacement));
  }
  return Status::Destination;
}

std::string TemporaryOwnerTag() {
  // Made once: the host name and boot id do not change within a run.
  static const std::string place = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      std::strcpy(host, "localhost");
    }
    std::string name;
    for (const char *c = host; *c != '\0' && name.size() < 64; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9') || *c == '.' || *c == '-';
      name += plain ? *c : '_';
    }
    std::string boot;
    File id(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    const auto got = id.fd() >= 0 ? id.ReadUpTo(text, sizeof text - 1) : Result<std::size_t>(0);
    for (std::size_t i = 0; got.ok() && i < got.value(); ++i) {
      const char c = text[i];
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
        boot += c;
      }
    }
    if (boot.empty()) {
      boot.push_back('0'); // no boot id: such names are never taken for stale
    }
    name.push_back('-');
    name.append(boot);
    name.push_back('-');
    return name;
  }();
  // The process id is read each time: a child forked after the first call has its own.
  std::string owner = place;
  owner.append(std::to_string(::getpid()));
  return owner;
}

std::size_t RemoveStaleTemporaries(const std::string &folder) {
  const std::string own = TemporaryOwnerTag();
  const std::string own_place = own.substr(0, own.rfind('-') + 1); // "HOST-BOOT-"
  if (own_place.ends_with("-0-")) {
    return 0;
  }
  DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return 0;
  }
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::size_t removed = 0;
  constexpr std::string_view kHead = ".vantorell-";
  constexpr std::string_view kTail = ".tmp";
#if defined(__GLIBC__)
  // The 64-bit form: on 32-bit builds the plain one fails with EOVERFLOW on
  // filesystems whose directory offsets are 64-bit hashes (ext4).
  while (const dirent64 *entry = ::readdir64(dir)) {
#else
  while (const dirent *entry = ::readdir(dir)) {
#endif
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) {
      continue;
    }
    // HOST-BOOT-PID-SALT, read from the end: a host name may hold '-'.
    std::string_view middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    const auto salt_dash = middle.rfind('-');
    if (salt_dash == std::string_view::npos || middle.size() - salt_dash - 1 != 16) {
      continue;
    }
    middle = middle.substr(0, salt_dash);
    const auto pid_dash = middle.rfind('-');
    if (pid_dash == std::string_view::npos ||
        middle.substr(0, pid_dash + 1) != std::string_view(own_place)) {
      continue;
    }
    const std::string_view pid_text = middle.substr(pid_dash + 1);
    if (pid_text.empty() || pid_text.size() > 9 ||
        pid_text.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) {
      continue; // alive, or not ours to judge
    }
    struct stat st {};
    const std::string path = prefix + std::string(name);
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

std::optional<FileStamp> StampOf(const File &file) noexcept {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  const auto ns = [](const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Status CopyBytes(const File &from, std::uint64_t offset, std::uint64_t size, bool sequential,
                 int to, bool to_is_stream) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // The kernel copies between files without our memory; it does not take
  // every pair of files (pipes, other filesystems), and then chunks do.
  bool kernel = !sequential && !to_is_stream;
  std::unique_ptr<std::uint8_t[]> buffer;
  for (std::uint64_t done = 0; sequential || done < size;) {
    const std::size_t want =
        sequential ? kChunk
                   : static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunk));
    if (kernel) {
      auto in = static_cast<loff_t>(offset + done);
      const ssize_t copied = ::copy_file_range(from.fd(), &in, to, nullptr, want, 0);
      if (copied > 0) {
        done += static_cast<std::uint64_t>(copied);
        continue;
      }
      if (copied == 0) {
        errno = 0;
        return Status::Format; // the file ended first
      }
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
  if (stream_ || !temporary_.empty() || size == 0 || size > SIZE_MAX) {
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
    // A new destination is linked straight to its name: no temporary name
    // for a kill to leave behind. Someone else's file made since Create()
    // is replaced, as it would have been a moment later.
    if (fresh_ && !exclusive_) {
      if (LinkUnnamed(file_.fd(), target_)) {
        file_ = File();
        committed_ = true;
        if (sync_) {
          SyncFolder(target_);
        }
        return Status::Ok;
      }
      if (errno != EEXIST) {
        return Status::Destination;
      }
    }
    if (exclusive_) {
      if (!LinkUnnamed(file_.fd(), target_)) {
        return Status::Destination;
      }
      file_ = File();
      committed_ = true;
      if (sync_) {
        SyncFolder(target_);
      }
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
  if (sync_) {
    SyncFolder(target_);
  }
  return Status::Ok;
}

} // namespace vantorell::platform
