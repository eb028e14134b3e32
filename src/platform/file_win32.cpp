// Windows files through the C runtime's descriptors and narrow (ANSI) paths.
// Symbolic links and POSIX modes have no part here: the key file's
// permission rule does not apply on Windows.
#define _CRT_RAND_S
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

Result<std::size_t> File::ReadUpTo(void *buffer, std::size_t size) const {
  auto *out = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const int got = _read(fd_, out + done, static_cast<unsigned>(want));
    if (got < 0) {
      return Status::Source;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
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

Result<std::string> ReadPrivateFile(const char *path, std::size_t max_size, Status refusal) {
  File file(_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (file.fd() < 0) {
    return refusal;
  }
  struct _stat64 st {};
  if (_fstat64(file.fd(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_size) {
    return refusal;
  }
  std::string contents(max_size + 1, '\0');
  auto got = file.ReadUpTo(contents.data(), contents.size());
  if (!got.ok() || got.value() > max_size) {
    return refusal;
  }
  contents.resize(got.value());
  return contents;
}

Replacement::Replacement(File file, std::string temporary, std::string target) noexcept
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)) {}

Replacement::Replacement(Replacement &&other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)), committed_(other.committed_) {
  other.committed_ = true;
}

Replacement::~Replacement() {
  Discard();
}

void Replacement::Discard() noexcept {
  if (!committed_) {
    file_ = File();
    _unlink(temporary_.c_str());
    committed_ = true;
  }
}

Result<Replacement> Replacement::Create(const char *destination) {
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
    unsigned int a = 0, b = 0;
    if (rand_s(&a) != 0 || rand_s(&b) != 0) {
      return Status::Destination;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", a, b);
    std::string temporary = prefix + "." + name + "." + suffix + ".tmp";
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

Status Replacement::Write(const void *data, std::size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const std::size_t want = size < kMaxTransfer ? size : kMaxTransfer;
    const int put = _write(file_.fd(), bytes, static_cast<unsigned>(want));
    if (put <= 0) {
      return Status::Destination;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return Status::Ok;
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
