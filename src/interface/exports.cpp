// The library's only exported symbols. Each export is a firewall: no exception
// leaves it, and every failure becomes a result code. After a failure errno
// (GetLastError() on Windows) holds the reason from the system call that
// failed; where none failed it is left as it was when the call began.
#include <new>

#include "cipher/file_ops.hpp"
#include "interface/path.hpp"
#include "platform/system.hpp"
#include "vantorell/vantorell.h"

namespace {

using vantorell::Failure;
using vantorell::Status;

using FileOperation = Status (*)(const char *, const char *, Failure *);

Status RunOperation(const vantorell_char16 *source, const vantorell_char16 *destination,
                    FileOperation operation, Failure &failure) noexcept {
  try {
    vantorell::PathBuffer source_path;
    vantorell::PathBuffer destination_path;
    Status status = vantorell::NarrowPath(source, source_path);
    if (status == Status::Ok) {
      status = vantorell::NarrowPath(destination, destination_path);
    }
    if (status == Status::Ok) {
      status = operation(source_path.data(), destination_path.data(), &failure);
    }
    return status;
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  } catch (...) {
    // Nothing else is thrown by our code; report it as the resource failure
    // that a foreign exception most likely is.
    return Status::Memory;
  }
}

std::int32_t Run(const vantorell_char16 *source, const vantorell_char16 *destination,
                 FileOperation operation) noexcept {
  const int caller_error = vantorell::platform::SystemError();
  Failure failure;
  const Status status = RunOperation(source, destination, operation, failure);
  vantorell::platform::SetSystemError(
      status != Status::Ok && failure.system_error != 0 ? failure.system_error : caller_error);
  return vantorell::StatusCode(status);
}

} // namespace

extern "C" {

VANTORELL_API std::int32_t VANTORELL_CALL BMPEncrypt(const vantorell_char16 *source,
                                                     const vantorell_char16 *destination) {
  return Run(source, destination, [](const char *s, const char *d, Failure *failure) {
    return vantorell::BMPEncryptFile(s, d, vantorell::FileOptions{}, failure);
  });
}

VANTORELL_API std::int32_t VANTORELL_CALL BMPDecrypt(const vantorell_char16 *source,
                                                     const vantorell_char16 *destination) {
  return Run(source, destination, [](const char *s, const char *d, Failure *failure) {
    return vantorell::BMPDecryptFile(s, d, vantorell::FileOptions{}, failure);
  });
}

} // extern "C"
