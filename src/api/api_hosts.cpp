// The calls for hosts that write many files: which formats this build
// has, the sweep of temporaries that ended runs left, and a worker's heap
// grown before its first file.
#include <cstdint>
#include <string>

#include "image/jpeg_codec.hpp"
#include "image/png_codec.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"
#include "vantorell/api.h"

extern "C" {

VANTORELL_API_FN std::int32_t VANTORELL_CALL vantorell_format_supported(std::uint32_t format) {
  switch (format) {
  case VANTORELL_FORMAT_BMP: return 1;
  case VANTORELL_FORMAT_PNG: return vantorell::PngSupported() ? 1 : 0;
  case VANTORELL_FORMAT_JPEG: return vantorell::JpegSupported() ? 1 : 0;
  default: return 0;
  }
}

VANTORELL_API_FN std::uint64_t VANTORELL_CALL
vantorell_remove_stale_temporaries(const char *folder) {
  if (folder == nullptr) {
    return 0;
  }
  try {
    return vantorell::platform::RemoveStaleTemporaries(folder);
  } catch (...) { // out of memory for a name: nothing removed is no harm
    return 0;
  }
}

VANTORELL_API_FN void VANTORELL_CALL vantorell_reserve_memory(std::uint64_t bytes) {
  // No file call takes more than 8 bytes a pixel of the largest picture.
  constexpr std::uint64_t kLargestBlock = std::uint64_t{8} * VANTORELL_MAX_PIXELS;
  if (bytes <= kLargestBlock && bytes <= SIZE_MAX) {
    (void)vantorell::platform::AllocateLarge(static_cast<std::size_t>(bytes));
  }
}

} // extern "C"
