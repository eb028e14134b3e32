// Windows files through the wide (UTF-16) functions, so that every name a
// host can pass works whatever the ANSI code page. Paths arrive in UTF-8;
// long ones take the \\?\ form. Handles become C runtime descriptors for
// reading and writing. Symbolic links and POSIX modes have no part here: the
// key file's permission rule does not apply on Windows.
#define _CRT_RAND_S
#include <cstdio>
#include <cstdlib>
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

Result<OpenedSource> OpenSource(const char *path) {
  const auto wide = WidePath(path);
  if (!wide) {
    return Status::Source;
  }
  const HANDLE handle =
      CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Status::Source;
  }
  LARGE_INTEGER size{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    SetLastError(0); // a device or pipe: refused, no call failed
    return Status::Source;
  }
  if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return Status::Source;
  }
  File file = Descriptor(handle, _O_RDONLY | _O_BINARY);
  if (file.fd() < 0) {
    return Status::Source;
  }
  return OpenedSource{std::move(file), static_cast<std::uint64_t>(size.QuadPart)};
}

Result<OpenedSource> OpenPrivateFile(const char *path) {
  // Windows has no group and other mode bits to check.
  return OpenSource(path);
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
  (void)options; // not used yet
  std::string target(destination);
  const auto wide_target = WidePath(target);
  if (!wide_target) {
    return Status::Destination;
  }
  const DWORD attributes = GetFileAttributesW(wide_target->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED); // what writing to a folder gives
    return Status::Destination;
  }
  const std::string prefix = ParentPrefix(target);
  const std::string name = target.substr(prefix.size());
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return Status::Destination;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned int a = 0, b = 0;
    if (rand_s(&a) != 0 || rand_s(&b) != 0) {
      return Status::Destination;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", a, b);
    std::string temporary = prefix + ".vantorell-" + suffix + ".tmp";
    const auto wide = WidePath(temporary);
    if (!wide) {
      return Status::Destination;
    }
    const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) {
        continue;
      }
      return Status::Destination;
    }
    File file = Descriptor(handle, _O_WRONLY | _O_BINARY);
    if (file.fd() < 0) {
      const DWORD error = GetLastError();
      (void)DeleteFileW(wide->c_str());
      SetLastError(error);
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

Status Replacement::Commit() {
  if (committed_) {
    return Status::Destination;
  }
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file_.fd())))) {
    return Status::Destination;
  }
  file_ = File();
  const auto from = WidePath(temporary_);
  const auto to = WidePath(target_);
  // rename() does not replace an existing file on Windows.
  if (!from || !to ||
      !MoveFileExW(from->c_str(), to->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Status::Destination;
  }
  committed_ = true;
  return Status::Ok;
}

} // namespace vantorell::platform
