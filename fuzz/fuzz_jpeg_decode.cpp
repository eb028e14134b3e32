// Any bytes either decode to an RGB picture whose size their header claims,
// or are refused with a format, size or memory status and a reason. The size
// limit holds before the pixels are allocated: the fuzzer's -rss_limit_mb and
// malloc limit catch a decoder that trusts a hostile header.
#include <cstdint>
#include <cstdlib>

#include "image/jpeg_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vantorell;
  Failure failure;
  PictureOptions options;
  // A service's limit: a small input must not claim a large picture.
  options.max_pixels = std::uint64_t{1} << 22;
  auto picture = JpegDecode(std::span<const std::uint8_t>(data, size), options, &failure);
  if (!picture.ok()) {
    const Status status = picture.status();
    if ((status != Status::Format && status != Status::TooLarge && status != Status::Memory) ||
        failure.status != status || (status != Status::Memory && failure.reason.empty())) {
      std::abort();
    }
    return 0;
  }
  const std::uint64_t count = picture->pixels.pixel_count();
  if (count == 0 || count > options.max_pixels || !picture->alpha.empty() ||
      picture->kind != ImageKind::Jpeg) {
    std::abort();
  }
  return 0;
}
