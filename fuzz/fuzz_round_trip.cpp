// Any image that encryption accepts decrypts back to its own header, pixels
// and trailer, and encrypting it twice gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cipher/cipher.hpp"
#include "image/bmp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vantorell;
  auto image = BmpDecode(std::span(data, size));
  if (!image.ok()) {
    return 0;
  }
  // The key comes from the input's first bytes, so the fuzzer explores keys too.
  CipherKey key{0x9e3779b9u ^ (std::uint32_t{data[0]} << 8 | data[size - 1]),
                {data[2], data[3], data[5]}};
  if (key.keystream_seed == 0) {
    key.keystream_seed = 1;
  }
  PixelBuffer cipher = image->pixels.Clone().value();
  PixelEncrypt(cipher, key);
  auto file = BmpEncode(image->header, cipher, image->trailer);
  PixelBuffer twice = image->pixels.Clone().value();
  PixelEncrypt(twice, key);
  if (!file.ok() || BmpEncode(image->header, twice, image->trailer).value() != file.value()) {
    std::abort();
  }
  auto read_back = BmpDecode(file.value());
  if (!read_back.ok() || read_back->header != image->header ||
      read_back->trailer != image->trailer) {
    std::abort();
  }
  PixelDecrypt(read_back->pixels, key);
  if (std::memcmp(read_back->pixels.data(), image->pixels.data(), image->pixels.size_bytes()) !=
      0) {
    std::abort();
  }
  return 0;
}
