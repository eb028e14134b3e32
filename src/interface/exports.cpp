// The library's only exported symbols. Each export is a firewall: no exception
// leaves it, and every failure becomes a result code.
#include <new>

#include "cipher/file_ops.hpp"
#include "interface/path.hpp"
#include "vantorell/vantorell.h"

namespace {

using vantorell::Status;

using FileOperation = Status (*)(const char *, const char *);

std::int32_t Run(const vantorell_char16 *source, const vantorell_char16 *destination,
                 FileOperation operation) noexcept {
  try {
    vantorell::PathBuffer source_path;
    vantorell::PathBuffer destination_path;
    Status status = vantorell::NarrowPath(source, source_path);
    if (status == Status::Ok) {
      status = vantorell::NarrowPath(destination, destination_path);
    }
    if (status == Status::Ok) {
      status = operation(source_path.data(), destination_path.data());
    }
    return vantorell::StatusCode(status);
  } catch (const std::bad_alloc &) {
    return VANTORELL_E_MEMORY;
  } catch (...) {
    // Nothing else is thrown by our code; report it as the resource failure
    // that a foreign exception most likely is.
    return VANTORELL_E_MEMORY;
  }
}

} // namespace

extern "C" {

VANTORELL_API std::int32_t VANTORELL_CALL BMPEncrypt(const vantorell_char16 *source,
                                                     const vantorell_char16 *destination) {
  return Run(source, destination,
             [](const char *s, const char *d) { return vantorell::BMPEncryptFile(s, d); });
}

VANTORELL_API std::int32_t VANTORELL_CALL BMPDecrypt(const vantorell_char16 *source,
                                                     const vantorell_char16 *destination) {
  return Run(source, destination,
             [](const char *s, const char *d) { return vantorell::BMPDecryptFile(s, d); });
}

} // extern "C"
