// Any bytes either decode to pixels whose size agrees with the header, or are
// refused with a format code. Decoded images keep every byte behind the pixel
// array, and re-encode and decode to the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/bmp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vantorell;
  const std::span<const std::uint8_t> bytes(data, size);
  const HeaderCheck check = BmpValidateHeader(bytes, size);
  auto image = BmpDecode(bytes);
  if (image.status() != check.status) {
    std::abort();
  }
  if (!image.ok()) {
    if (check.status != Status::Format && check.status != Status::TooLarge) {
      std::abort();
    }
    return 0;
  }
  const PixelBuffer &pixels = image->pixels;
  std::int32_t width = 0, height = 0;
  std::memcpy(&width, data + 18, 4); // the fuzz hosts are little-endian
  std::memcpy(&height, data + 22, 4);
  if (static_cast<std::uint32_t>(width) != pixels.width() ||
      static_cast<std::uint32_t>(height) != pixels.height() ||
      image->header.size() != check.layout.pixel_offset ||
      std::memcmp(image->header.data(), data, image->header.size()) != 0) {
    std::abort();
  }
  const std::uint64_t pixel_end = check.layout.pixel_end();
  const auto trailer_size = static_cast<std::size_t>(size > pixel_end ? size - pixel_end : 0);
  if (image->trailer.size() != trailer_size ||
      (trailer_size > 0 &&
       std::memcmp(image->trailer.data(), data + pixel_end, trailer_size) != 0)) {
    std::abort();
  }
  auto encoded = BmpEncode(image->header, pixels, image->trailer);
  if (!encoded.ok() || encoded->size() != pixel_end + trailer_size || encoded->size() > size + 3) {
    std::abort();
  }
  auto again = BmpDecode(encoded.value());
  if (!again.ok() || std::memcmp(again->pixels.data(), pixels.data(), pixels.size_bytes()) != 0 ||
      again->header != image->header || again->trailer != image->trailer) {
    std::abort();
  }
  return 0;
}
