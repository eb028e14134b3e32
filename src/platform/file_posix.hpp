// Pieces the POSIX file layer's files share: path arithmetic, the reading of
// a destination path, and the lock that marks a temporary as in use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/file.hpp"

namespace vantorell::platform::posix {

// "dir/" of "dir/name"; "" for a bare name.
inline std::string ParentPrefix(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder that holds `path`, "." for a bare name.
inline std::string FolderOf(const std::string &path) {
  const std::string prefix = ParentPrefix(path);
  return prefix.empty() ? std::string(".") : prefix;
}

// The error for an existing node that is not a regular file: a folder gives
// the one opening it for writing would; for the rest no system call failed.
inline int NotRegularError(mode_t mode) noexcept {
  return S_ISDIR(mode) ? EISDIR : 0;
}

// Returns N for "/dev/fd/N" or "/proc/self/fd/N", else -1.
[[nodiscard]] int DescriptorOf(std::string_view path) noexcept;

// Puts the options' refusal text and errno.
void Refuse(const ReplaceOptions &options, const std::string &why, int error);

// What a destination path turned out to be, links followed.
struct DestinationPlan {
  std::string target;      // the path to replace
  bool exists = false;     // something is at `target`
  struct stat existing {}; // and this is it
  File stream;             // open: write through this, in order, instead
};

// Reads what `destination` names: a descriptor, a device or fifo to write
// as a stream, or a path to replace (links followed, and refused where they
// must not be). Status::Destination, the reason in errno and the options'
// refusal, when it cannot be written at all.
[[nodiscard]] Result<DestinationPlan> PlanDestination(const char *destination,
                                                      const ReplaceOptions &options);

// Takes a lock on an open temporary that says a live run is writing it; it
// lasts as long as the file stays open. False where the filesystem keeps no
// locks: the sweep then leaves the file alone too.
bool LockAsInUse(int fd) noexcept;

// Temporary names tried before giving up on collisions.
inline constexpr int kNameAttempts = 8;

} // namespace vantorell::platform::posix
