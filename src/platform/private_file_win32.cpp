// Windows has no group and other mode bits, so a private file is any regular
// file that can be read.
#include <windows.h>

#include "platform/file.hpp"

namespace vantorell::platform {

PrivateFile ReadPrivateFile(const char *path, std::size_t max_size) {
  PrivateFile result;
  auto fail = [&](PrivateFileFault fault, int error) {
    result.fault = fault;
    result.system_error = error;
    SetSystemError(error);
    return std::move(result);
  };
  auto opened = OpenPrivateFile(path);
  if (!opened.ok()) {
    const int error = SystemError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return fail(PrivateFileFault::Missing, error);
    }
    return fail(error == 0 ? PrivateFileFault::NotRegular : PrivateFileFault::Unreadable, error);
  }
  if (opened->size > max_size) {
    return fail(PrivateFileFault::TooLarge, 0);
  }
  result.contents.assign(max_size + 1, '\0');
  auto got = opened->file.ReadUpTo(result.contents.data(), result.contents.size());
  if (!got.ok()) {
    return fail(PrivateFileFault::Unreadable, SystemError());
  }
  if (got.value() > max_size) {
    return fail(PrivateFileFault::TooLarge, 0);
  }
  result.contents.resize(got.value());
  return result;
}

// Windows has no /dev/fd and its pipes come by handle, not name.
PrivateFile ReadKeySource(const char *path, std::size_t max_size) {
  return ReadPrivateFile(path, max_size);
}

PrivateFile ReadPrivateDescriptor(int, std::size_t) {
  PrivateFile result;
  result.fault = PrivateFileFault::Unreadable;
  result.system_error = ERROR_INVALID_HANDLE;
  SetLastError(ERROR_INVALID_HANDLE);
  return result;
}

} // namespace vantorell::platform
