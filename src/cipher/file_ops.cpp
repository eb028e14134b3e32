#include "cipher/file_ops.hpp"

#include "cipher/key.hpp"
#include "image/bmp.hpp"

namespace vantorell {

namespace {

using Transform = void (*)(PixelBuffer &, const CipherKey &, unsigned) noexcept;

Status TransformFile(const char *source, const char *destination, const CipherKey &key,
                     Transform transform, const FileOptions &options = {},
                     Failure *failure = nullptr) {
  auto image = BMPReadPixels(source, options, failure);
  if (!image.ok()) {
    return image.status();
  }
  transform(image->pixels, key, options.threads);
  return BMPWritePixels(image.value(), destination, options, failure);
}

Status WithKeyFile(const char *source, const char *destination, Transform transform) {
  auto key = KeyLoad();
  if (!key.ok()) {
    return key.status();
  }
  return TransformFile(source, destination, key.value(), transform);
}

} // namespace

Status BMPEncryptFile(const char *source, const char *destination) {
  return WithKeyFile(source, destination, PixelEncrypt);
}

Status BMPDecryptFile(const char *source, const char *destination) {
  return WithKeyFile(source, destination, PixelDecrypt);
}

Status BMPEncryptFile(const char *source, const char *destination, const CipherKey &key) {
  return TransformFile(source, destination, key, PixelEncrypt);
}

Status BMPDecryptFile(const char *source, const char *destination, const CipherKey &key) {
  return TransformFile(source, destination, key, PixelDecrypt);
}

Status BMPEncryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  const Status status = TransformFile(source, destination, key, PixelEncrypt, options, failure);
  if (failure != nullptr && status != Status::Ok) {
    failure->status = status;
  }
  return status;
}

Status BMPDecryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  const Status status = TransformFile(source, destination, key, PixelDecrypt, options, failure);
  if (failure != nullptr && status != Status::Ok) {
    failure->status = status;
  }
  return status;
}

} // namespace vantorell
