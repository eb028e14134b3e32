// The library's only exported symbols. Each export is a firewall: no exception
// leaves it, and every failure becomes a result code. After a failure errno
// (GetLastError() on Windows) holds the reason from the system call that
// failed; where none failed it is left as it was when the call began.
#include "cipher/file_ops.hpp"
#include "common/firewall.hpp"
#include "interface/path.hpp"
#include "vantorell/vantorell.h"

namespace {

using vantorell::Failure;
using vantorell::Status;

using FileOperation = Status (*)(const char *, const char *, Failure *);

std::int32_t Run(const vantorell_char16 *source, const vantorell_char16 *destination,
                 FileOperation operation) noexcept {
  return vantorell::StatusCode(vantorell::CallBehindWall([&](Failure &failure) {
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
  }));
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
