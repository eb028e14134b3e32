#include "cipher/file_ops.hpp"

#include "cipher/key.hpp"
#include "image/bmp.hpp"
#include "platform/system.hpp"

namespace vantorell {

namespace {

using Transform = void (*)(PixelBuffer &, const CipherKey &, unsigned) noexcept;

// Completes a failure that the step below left without its file or its
// system error: a source or destination failure is about that file, and the
// platform layer leaves the reason in SystemError().
Status Complete(Failure *failure, Status status, const char *subject) {
  if (status == Status::Ok) {
    return status;
  }
  const bool system = status == Status::Source || status == Status::Destination;
  return CompleteFailure(failure, status, subject, {}, system ? platform::SystemError() : 0);
}

Status TransformFile(const char *source, const char *destination, const CipherKey &key,
                     Transform transform, const FileOptions &options, Failure *failure) {
  auto image = BMPReadPixels(source, options, failure);
  if (!image.ok()) {
    return Complete(failure, image.status(), source);
  }
  const auto work = [&](PixelBuffer &pixels) { transform(pixels, key, options.threads); };
  return Complete(failure, BMPWritePixelsAfter(image.value(), destination, options, work, failure),
                  destination);
}

Status WithKeyFile(const char *source, const char *destination, Transform transform,
                   const FileOptions &options, Failure *failure) {
  auto key = KeyLoad(failure);
  if (!key.ok()) {
    return key.status();
  }
  return TransformFile(source, destination, key.value(), transform, options, failure);
}

} // namespace

Status BMPEncryptFile(const char *source, const char *destination) {
  return WithKeyFile(source, destination, PixelEncrypt, {}, nullptr);
}

Status BMPDecryptFile(const char *source, const char *destination) {
  return WithKeyFile(source, destination, PixelDecrypt, {}, nullptr);
}

Status BMPEncryptFile(const char *source, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WithKeyFile(source, destination, PixelEncrypt, options, failure);
}

Status BMPDecryptFile(const char *source, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WithKeyFile(source, destination, PixelDecrypt, options, failure);
}

Status BMPEncryptFile(const char *source, const char *destination, const CipherKey &key) {
  return TransformFile(source, destination, key, PixelEncrypt, {}, nullptr);
}

Status BMPDecryptFile(const char *source, const char *destination, const CipherKey &key) {
  return TransformFile(source, destination, key, PixelDecrypt, {}, nullptr);
}

Status BMPEncryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  return TransformFile(source, destination, key, PixelEncrypt, options, failure);
}

Status BMPDecryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  return TransformFile(source, destination, key, PixelDecrypt, options, failure);
}

} // namespace vantorell
