// Making a destination's replacement on POSIX: an unnamed temporary where the
// filesystem has them, else a named one beside the destination, with the
// owner and mode of the file it will replace.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_posix.hpp"
#include "platform/temporary_names.hpp"

namespace vantorell::platform {

namespace {

using posix::DestinationPlan;

// The errors with which open(O_TMPFILE) says the kernel or the filesystem
// cannot make unnamed files (EISDIR: kernels that predate the flag).
bool TmpfileUnsupported(int error) noexcept {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// A replacement needs a new file in the folder; say so where the folder
// refuses one though the file itself could be written.
Status FolderRefused(const DestinationPlan &plan, const ReplaceOptions &options) {
  const int error = errno;
  if (plan.exists && (error == EACCES || error == EPERM)) {
    posix::Refuse(options,
                  "cannot write the destination: replacing it atomically needs a new file in its "
                  "folder " +
                      posix::FolderOf(plan.target) + ", which cannot be written",
                  error);
  }
  return Status::Destination;
}

Status CheckReplaceable(const DestinationPlan &plan, const ReplaceOptions &options) {
  const mode_t mode = plan.existing.st_mode;
  if (plan.exists && options.private_file && !options.replace_existing) {
    errno = EEXIST;
    return Status::Destination;
  }
  // Renaming over a folder or a device would replace the node itself (as
  // root even /dev/null): only regular files (and, for a private file, a
  // link in place of one) are replaced.
  if (plan.exists && !S_ISREG(mode) && !(options.private_file && S_ISLNK(mode))) {
    errno = posix::NotRegularError(mode);
    return Status::Destination;
  }
  if (plan.target.size() == posix::ParentPrefix(plan.target).size()) {
    errno = plan.target.empty() ? ENOENT : EISDIR;
    return Status::Destination;
  }
  return Status::Ok;
}

struct OpenedTemporary {
  File file;
  std::string name; // empty for an unnamed file
  int slot = -1;    // where the name is recorded
};

// A named temporary beside the destination, recorded before it exists so
// that no moment leaves it unrecorded.
Result<OpenedTemporary> OpenNamed(const DestinationPlan &plan, const ReplaceOptions &options,
                                  mode_t mode) {
  const std::string prefix = posix::ParentPrefix(plan.target);
  for (int attempt = 0; attempt < posix::kNameAttempts; ++attempt) {
    auto name = TemporaryName(prefix);
    if (!name) {
      return Status::Destination;
    }
    const int slot = options.temporaries != nullptr ? options.temporaries->Add(name->c_str()) : -1;
    File file(::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.fd() >= 0) {
      (void)posix::LockAsInUse(file.fd());
      return OpenedTemporary{std::move(file), std::move(*name), slot};
    }
    const int error = errno;
    if (options.temporaries != nullptr) {
      options.temporaries->Remove(slot);
    }
    errno = error;
    if (error != EEXIST) { // else someone else's file: another name
      return FolderRefused(plan, options);
    }
  }
  return Status::Destination;
}

Result<OpenedTemporary> OpenTemporary(const DestinationPlan &plan, const ReplaceOptions &options) {
  // 0666 less the umask, as a newly created destination would get; an
  // existing one keeps its mode (set later), a private one is the owner's alone.
  const mode_t mode = options.private_file ? 0600 : 0666;
  if (!options.named_temporary) {
    // Read and write: a shared writable mapping needs both (Map).
    const std::string folder = posix::FolderOf(plan.target);
    File unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (unnamed.fd() >= 0) {
      (void)posix::LockAsInUse(unnamed.fd());
      return OpenedTemporary{std::move(unnamed), std::string(), -1};
    }
    if (!TmpfileUnsupported(errno)) {
      return FolderRefused(plan, options);
    }
  }
  return OpenNamed(plan, options, mode);
}

// The owner and group stay where we may set them (root, or the same owner
// and one of our groups); a setuid or setgid bit never passes to a file of
// another owner or group.
Status KeepOwnerAndMode(int fd, const DestinationPlan &plan, const ReplaceOptions &options) {
  const bool keep = plan.exists && !options.private_file;
  if (!keep && !options.private_file) {
    return Status::Ok;
  }
  mode_t mode = keep ? plan.existing.st_mode & 07777 : 0600;
  if (keep && ::fchown(fd, plan.existing.st_uid, plan.existing.st_gid) != 0) {
    mode &= ~mode_t{S_ISUID};
    if (::fchown(fd, static_cast<uid_t>(-1), plan.existing.st_gid) != 0) {
      mode &= ~mode_t{S_ISGID};
    }
  }
  return ::fchmod(fd, mode) == 0 ? Status::Ok : Status::Destination;
}

} // namespace

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  auto planned = posix::PlanDestination(destination, options);
  if (!planned.ok()) {
    return planned.status();
  }
  DestinationPlan plan = std::move(planned).value();
  if (plan.stream.fd() >= 0) {
    Replacement replacement(std::move(plan.stream), std::string(), std::move(plan.target));
    replacement.stream_ = true;
    return replacement;
  }
  if (const Status refused = CheckReplaceable(plan, options); refused != Status::Ok) {
    return refused;
  }
  auto opened = OpenTemporary(plan, options);
  if (!opened.ok()) {
    return opened.status();
  }
  OpenedTemporary temporary = std::move(opened).value();
  Replacement replacement(std::move(temporary.file), std::move(temporary.name), plan.target);
  replacement.names_ = options.temporaries;
  replacement.slot_ = temporary.slot;
  replacement.exclusive_ = options.private_file && !options.replace_existing;
  replacement.fresh_ = !plan.exists;
  replacement.sync_ = options.sync;
  // On failure the replacement, going out of scope, removes its temporary.
  if (KeepOwnerAndMode(replacement.file_.fd(), plan, options) != Status::Ok) {
    return Status::Destination;
  }
  return replacement;
}

} // namespace vantorell::platform
