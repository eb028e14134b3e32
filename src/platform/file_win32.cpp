// Windows files through the C runtime's descriptors and narrow (ANSI) paths.
// Symbolic links and POSIX modes have no part here: the key file's
// permission rule does not apply on Windows.
#define _CRT_RAND_S
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/file.hpp"

namespace vantorell::platform {

namespace {

// _read and _write take an unsigned int count.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::string ParentPrefix(const std::string &path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

int SystemError() noexcept {
  return static_cast<int>(GetLastError());
}

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      _close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    _close(fd_);
  }
}

Result<OpenedSource> OpenSource(const char *path) {
  File file(_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (file.fd() < 0) {
    return Status::Source;
  }
  struct _stat64 st {};
  if (_fstat64(file.fd(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG || st.st_size < 0) {
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<OpenedSource> OpenPrivateFile(const char *path) {
  // Windows has no group and other mode bits to check.
  return OpenSource(path);
}

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  (void)options; // not used yet
  std::string target(destination);
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Status::Destination;
  }
  const std::string prefix = ParentPrefix(target);
  const std::string name = target.substr(prefix.size());
  if (name.empty()) {
    return Status::Destination;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto fresh = TemporaryName(prefix);
    if (!fresh) {
      return Status::Destination;
    }
    std::string temporary = std::move(*fresh);
    File file(_open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE));
    if (file.fd() < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return Status::Destination;
    }
    return Replacement(std::move(file), std::move(temporary), std::move(target));
  }
  return Status::Destination;
}

std::int64_t ReadOnce(int fd, void *buffer, std::size_t size) noexcept {
  return _read(fd, buffer, static_cast<unsigned>(size < kMaxTransfer ? size : kMaxTransfer));
}

std::int64_t WriteOnce(int fd, const void *data, std::size_t size) noexcept {
  return _write(fd, data, static_cast<unsigned>(size < kMaxTransfer ? size : kMaxTransfer));
}

std::int64_t ReadAtOnce(int, void *, std::size_t, std::uint64_t) noexcept {
  return -1;
}

std::int64_t WriteAtOnce(int, const void *, std::size_t, std::uint64_t) noexcept {
  return -1;
}

bool SeekTo(int, std::uint64_t) noexcept {
  return false;
}

Status Replacement::Commit() {
  if (committed_ || _commit(file_.fd()) != 0) {
    return Status::Destination;
  }
  file_ = File();
  // rename() does not replace an existing file on Windows.
  if (!MoveFileExA(temporary_.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Status::Destination;
  }
  committed_ = true;
  return Status::Ok;
}

} // namespace vantorell::platform
