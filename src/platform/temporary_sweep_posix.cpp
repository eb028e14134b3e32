// Who a named temporary belongs to, and the sweep of those whose run ended
// (killed between naming a temporary and renaming it) on POSIX.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_posix.hpp"

namespace vantorell::platform {

namespace {

// A lock of `type` on the whole file, never waited for. Open file description
// locks (Linux) and flock() both belong to the open file, not the process, so
// they conflict within one process too, and last until the file is closed.
bool LockWhole(int fd, bool in_use) noexcept {
#if defined(F_OFD_SETLK)
  struct flock lock {};
  lock.l_type = in_use ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  return ::flock(fd, (in_use ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
#endif
}

// "HOST-BOOT-" of this host and boot; empty when the boot is not known, and
// then no temporary is judged stale.
std::string OwnPlace() {
  const std::string own = TemporaryOwnerTag();
  std::string place = own.substr(0, own.rfind('-') + 1);
  return place.ends_with("-0-") ? std::string() : place;
}

// The process id in ".vantorell-HOST-BOOT-PID-SALT.tmp" when HOST-BOOT- is
// `place`; nothing for other names. Read from the end: a host name may hold '-'.
std::optional<pid_t> OwnerPid(std::string_view name, std::string_view place) {
  constexpr std::string_view kHead = ".vantorell-";
  constexpr std::string_view kTail = ".tmp";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const auto salt_dash = middle.rfind('-');
  if (salt_dash == std::string_view::npos || middle.size() - salt_dash - 1 != 16) {
    return std::nullopt;
  }
  middle = middle.substr(0, salt_dash);
  const auto pid_dash = middle.rfind('-');
  if (pid_dash == std::string_view::npos || middle.substr(0, pid_dash + 1) != place) {
    return std::nullopt;
  }
  const std::string_view digits = middle.substr(pid_dash + 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto pid = static_cast<pid_t>(std::stol(std::string(digits)));
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// Removes the regular file at `path` if no one holds it as in use; the file
// locked is the one removed, should the name have moved on meanwhile.
bool RemoveIfUnused(const std::string &path) {
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held {};
  if (file.fd() < 0 || ::fstat(file.fd(), &held) != 0 || !S_ISREG(held.st_mode) ||
      !LockWhole(file.fd(), false)) {
    return false;
  }
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino && ::unlink(path.c_str()) == 0;
}

} // namespace

namespace posix {

bool LockAsInUse(int fd) noexcept {
  return LockWhole(fd, true);
}

} // namespace posix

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
    return name + "-" + boot + "-";
  }();
  // The process id is read each time: a child forked after the first call has its own.
  return place + std::to_string(::getpid());
}

std::size_t RemoveStaleTemporaries(const std::string &folder) {
  const std::string place = OwnPlace();
  if (place.empty()) {
    return 0;
  }
  DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return 0;
  }
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::size_t removed = 0;
#if defined(__GLIBC__)
  // The 64-bit form: on 32-bit builds the plain one fails with EOVERFLOW on
  // filesystems whose directory offsets are 64-bit hashes (ext4).
  while (const dirent64 *entry = ::readdir64(dir)) {
#else
  while (const dirent *entry = ::readdir(dir)) {
#endif
    const auto pid = OwnerPid(entry->d_name, place);
    // A live process (or one not ours to signal) keeps its files; one that
    // looks gone may live in another PID namespace, which its lock tells.
    if (!pid || ::kill(*pid, 0) == 0 || errno != ESRCH) {
      continue;
    }
    if (RemoveIfUnused(prefix + entry->d_name)) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

} // namespace vantorell::platform
