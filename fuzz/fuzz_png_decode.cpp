// Any bytes either decode to an RGB image, or are refused with a format, size
// or memory status and a reason. A decoded image encodes again and decodes to
// the same pixels and kept chunks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/png_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vantorell;
  Failure failure;
  auto image = PngDecode(std::span<const std::uint8_t>(data, size), PictureOptions{}, &failure);
  if (!image.ok()) {
    const Status status = image.status();
    if ((status != Status::Format && status != Status::TooLarge && status != Status::Memory) ||
        failure.status != status || (status != Status::Memory && failure.reason.empty())) {
      std::abort();
    }
    return 0;
  }
  auto encoded = PngEncode(image.value(), &failure);
  if (!encoded.ok()) {
    std::abort();
  }
  auto again = PngDecode(encoded.value(), PictureOptions{}, &failure);
  const PixelBuffer &pixels = image->pixels;
  if (!again.ok() || again->pixels.width() != pixels.width() ||
      again->pixels.height() != pixels.height() || again->png_chunks != image->png_chunks ||
      std::memcmp(again->pixels.data(), pixels.data(), pixels.size_bytes()) != 0) {
    std::abort();
  }
  return 0;
}
