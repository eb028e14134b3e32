// Windows files through the wide (UTF-16) functions, so that every name a
// host can pass works whatever the ANSI code page. Paths arrive in UTF-8;
// long ones take the \\?\ form. Handles become C runtime descriptors for
// reading and writing. POSIX modes have no part here: the key file's
// permission rule does not apply on Windows, and a private file gets the
// folder's default access.
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <windows.h>

#include "common/utf.hpp"
#include "platform/file.hpp"

namespace vantorell::platform {

namespace {

// _read and _write take an unsigned int count.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// The longest path the wide functions take, \\?\ prefix included.
constexpr std::size_t kMaxWidePath = 32767;

// Below this length a path works as it is; the folder functions stop at
// MAX_PATH - 12 (room for an 8.3 name), so the \\?\ form starts there.
constexpr std::size_t kLongPath = MAX_PATH - 12;

std::string ParentPrefix(const std::string &path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Returns the UTF-16 form of a UTF-8 path for the wide functions: as it is
// when short, else absolute in the \\?\ form (which takes no '/' and no "..",
// so the full path is resolved first). Nothing, with the system error set,
// when the path is not valid UTF-8 or too long.
std::optional<std::wstring> WidePath(const std::string &path) {
  const auto units = Utf8ToUtf16(path);
  if (!units || units->size() >= kMaxWidePath) {
    SetLastError(units ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::wstring wide(units->begin(), units->end());
  if (wide.size() < kLongPath || wide.starts_with(L"\\\\?\\")) {
    return wide;
  }
  for (wchar_t &c : wide) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  std::wstring full(kMaxWidePath, L'\0');
  const DWORD length =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0) {
    return std::nullopt;
  }
  if (length >= full.size()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  full.resize(length);
  if (full.starts_with(L"\\\\.\\")) {
    return full; // a device namespace path takes no prefix
  }
  // \\server\share\... becomes \\?\UNC\server\share\...
  std::wstring prefixed =
      full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  if (prefixed.size() >= kMaxWidePath) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return prefixed;
}

// Wraps a handle in a C runtime descriptor, closing the handle when that fails.
File Descriptor(HANDLE handle, int flags) noexcept {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return File(fd);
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

namespace {

// Opens an existing regular file for reading with CreateFileW `flags`. A
// folder fails to open (access denied); devices, pipes and, where `flags`
// open them as themselves, symbolic links are refused with the system error
// 0: no call failed.
Result<OpenedSource> OpenRegular(const char *path, DWORD flags) {
  const auto wide = WidePath(path);
  if (!wide) {
    return Status::Source;
  }
  const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Status::Source;
  }
  auto refuse = [&](DWORD error) -> Result<OpenedSource> {
    CloseHandle(handle);
    SetLastError(error);
    return Status::Source;
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return refuse(0);
  }
  if (!GetFileInformationByHandle(handle, &info)) {
    return refuse(GetLastError());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return refuse(0);
  }
  const std::uint64_t size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  File file = Descriptor(handle, _O_RDONLY | _O_BINARY);
  if (file.fd() < 0) {
    return Status::Source;
  }
  return OpenedSource{std::move(file), size};
}

} // namespace

Result<OpenedSource> OpenSource(const char *path) {
  return OpenRegular(path, FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<OpenedSource> OpenPrivateFile(const char *path) {
  // Windows has no group and other mode bits to check; a symbolic link (a
  // reparse point) is opened as itself and refused.
  return OpenRegular(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

void RemoveFile(const char *path) noexcept {
  try {
    if (const auto wide = WidePath(path)) {
      (void)DeleteFileW(wide->c_str());
    }
  } catch (...) {
    // Out of memory for the name: the file stays.
  }
}

Result<Replacement> Replacement::Create(const char *destination, const ReplaceOptions &options) {
  std::string target(destination);
  const auto wide_target = WidePath(target);
  if (!wide_target) {
    return Status::Destination;
  }
  const DWORD attributes = GetFileAttributesW(wide_target->c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && options.private_file && !options.replace_existing) {
    SetLastError(ERROR_FILE_EXISTS);
    return Status::Destination;
  }
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED); // what writing to a folder gives
    return Status::Destination;
  }
  const std::string prefix = ParentPrefix(target);
  if (target.size() == prefix.size()) {
    SetLastError(target.empty() ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return Status::Destination;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto temporary = TemporaryName(prefix);
    if (!temporary) {
      return Status::Destination;
    }
    const auto wide = WidePath(*temporary);
    if (!wide) {
      return Status::Destination;
    }
    // Recorded before it exists, so that no moment leaves it unrecorded.
    Replacement replacement(File(), std::string(), target);
    replacement.names_ = options.temporaries;
    replacement.exclusive_ = options.private_file && !options.replace_existing;
    replacement.sync_ = options.sync;
    replacement.Record(*temporary);
    const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) {
        continue; // someone else's file: the destructor only forgets the name
      }
      return Status::Destination;
    }
    replacement.temporary_ = std::move(*temporary);
    replacement.file_ = Descriptor(handle, _O_WRONLY | _O_BINARY);
    if (replacement.file_.fd() < 0) {
      return Status::Destination; // the destructor removes the file
    }
    return replacement;
  }
  return Status::Destination;
}

std::optional<FileStamp> StampOf(const File &) noexcept {
  return std::nullopt;
}

// Windows reads its trailers whole (no positional reads); only a stream's
// rest comes through here.
Status CopyBytes(const File &from, std::uint64_t, std::uint64_t, bool sequential, int to, bool) {
  if (!sequential) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return Status::Source;
  }
  char buffer[1 << 16];
  for (;;) {
    const std::int64_t got = ReadOnce(from.fd(), buffer, sizeof buffer);
    if (got < 0) {
      return Status::Source;
    }
    if (got == 0) {
      return Status::Ok;
    }
    for (std::int64_t put = 0; put < got;) {
      const std::int64_t wrote = WriteOnce(to, buffer + put, static_cast<std::size_t>(got - put));
      if (wrote <= 0) {
        return Status::Destination;
      }
      put += wrote;
    }
  }
}

std::string TemporaryOwnerTag() {
  return std::string(); // Windows names its temporaries by salt alone
}

std::size_t RemoveStaleTemporaries(const std::string &) {
  return 0;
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
  if (committed_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return Status::Destination;
  }
  if (sync_ && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file_.fd())))) {
    return Status::Destination;
  }
  file_ = File();
  const auto from = WidePath(temporary_);
  const auto to = WidePath(target_);
  if (!from || !to) {
    return Status::Destination;
  }
  // rename() does not replace an existing file on Windows; without
  // MOVEFILE_REPLACE_EXISTING an existing destination fails the move instead.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (exclusive_ ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (!MoveFileExW(from->c_str(), to->c_str(), flags)) {
    return Status::Destination;
  }
  Forget();
  committed_ = true;
  return Status::Ok;
}

} // namespace vantorell::platform
