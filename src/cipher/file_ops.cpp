/*
 * Turns one BMP file into another: reads the pixels, runs the cipher over them in memory and
 * writes the result. The public functions differ only in direction and in whether the key is
 * passed in or loaded first, and they all end in TransformFile. From there the work takes one of
 * two routes: with a progress callback it goes in steps that can be cancelled, without one it is a
 * plain read and write. On both routes the cipher is handed to the image writer as a callable, so
 * the writer runs it. A failing step ends the work at once.
 */
#include "cipher/file_ops.hpp"

#include "cipher/key.hpp"
#include "image/bmp.hpp"
#include "platform/system.hpp"

namespace vantorell {

namespace {

enum class Direction { Encrypt, Decrypt };

// Completes a failure that the step below left without its file or its
// system error: a source or destination failure is about that file, and the
// platform layer leaves the reason in SystemError().
Status Complete(Failure *failure, Status status, const char *subject) {
  if (status == Status::Ok) {
    return status;
  }
  // Other statuses pass 0, so that a code left behind by some unrelated call is not reported as
  // their reason.
  const bool system = status == Status::Source || status == Status::Destination;
  return CompleteFailure(failure, status, subject, {}, system ? platform::SystemError() : 0);
}

// With a progress report the work is counted in pixels: one pass to read,
// two for the cipher, one to write.
Status TransformReporting(const char *source, const char *destination, const CipherKey &key,
                          Direction direction, const FileOptions &options, Failure *failure) {
  auto opened = BmpSource::Open(source, failure);
  if (!opened.ok()) {
    return Complete(failure, opened.status(), source);
  }
  // The cast comes before the product, so both this and the total are formed in 64 bits. A 100 x
  // 50 picture gives 5000 and a total of 20000: reading ends at 5000, the cipher at 15000, writing
  // at 20000.
  const std::uint64_t count = std::uint64_t{opened->layout().width} * opened->layout().height;
  const std::uint64_t total = count * 4;
  const auto cancelled = [&] {
    // Details that an earlier step may have left are overwritten first, so they cannot pass for
    // the reason of the stop.
    if (failure != nullptr) {
      failure->subject.clear();
      failure->reason = "cancelled";
      failure->system_error = 0;
    }
    return Complete(failure, Status::Cancelled, destination);
  };
  // A true result from the callback means stop. This first report has to wait for Open, because
  // the total comes from the layout, but it precedes the reading of the pixels.
  if (options.progress(0, total)) {
    return cancelled();
  }
  // Read consumes the opened source, so `opened` must not be used after this; the count was taken
  // from it above.
  auto image = std::move(opened).value().Read(options, failure);
  if (!image.ok()) {
    return Complete(failure, image.status(), source);
  }
  if (options.progress(count, total)) {
    return cancelled();
  }
  const auto work = [&](PixelBuffer &pixels) {
    // The cipher counts its own work from 0; adding `count` places it after the read. The
    // callback's answer goes back to the cipher as its request to stop.
    const CipherProgress report = [&](std::uint64_t done) {
      return options.progress(count + done, total);
    };
    return direction == Direction::Encrypt
               ? PixelEncrypt(pixels.data(), pixels.pixel_count(), key, options.threads, report)
               : PixelDecrypt(pixels.data(), pixels.pixel_count(), key, options.threads, report);
  };
  // The last report comes before the commit, so that it can still stop.
  const auto last_report = [&] { return options.progress(total, total); };
  const Status status =
      BMPWritePixelsUnless(image.value(), destination, options, work, last_report, failure);
  if (status == Status::Cancelled) {
    return cancelled();
  }
  return Complete(failure, status, destination);
}

Status TransformFile(const char *source, const char *destination, const CipherKey &key,
                     Direction direction, const FileOptions &options, Failure *failure) {
  if (options.progress) {
    return TransformReporting(source, destination, key, direction, options, failure);
  }
  auto image = BMPReadPixels(source, options, failure);
  if (!image.ok()) {
    return Complete(failure, image.status(), source);
  }
  // Unlike the callable in TransformReporting, this one returns nothing, so it has no way to tell
  // the writer to stop.
  const auto work = [&](PixelBuffer &pixels) {
    if (direction == Direction::Encrypt) {
      PixelEncrypt(pixels, key, options.threads);
    } else {
      PixelDecrypt(pixels, key, options.threads);
    }
  };
  return Complete(failure, BMPWritePixelsAfter(image.value(), destination, options, work, failure),
                  destination);
}

Status WithKeyFile(const char *source, const char *destination, Direction direction,
                   const FileOptions &options, Failure *failure) {
  // Loading the key before the source is opened is what gives a key fault precedence over a source
  // fault. KeyLoad has filled `failure` itself, so its status is returned without Complete.
  auto key = KeyLoad(failure);
  if (!key.ok()) {
    return key.status();
  }
  return TransformFile(source, destination, key.value(), direction, options, failure);
}

} // namespace

Status BMPEncryptFile(const char *source, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WithKeyFile(source, destination, Direction::Encrypt, options, failure);
}

Status BMPDecryptFile(const char *source, const char *destination, const FileOptions &options,
                      Failure *failure) {
  return WithKeyFile(source, destination, Direction::Decrypt, options, failure);
}

Status BMPEncryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  return TransformFile(source, destination, key, Direction::Encrypt, options, failure);
}

Status BMPDecryptFile(const char *source, const char *destination, const CipherKey &key,
                      const FileOptions &options, Failure *failure) {
  return TransformFile(source, destination, key, Direction::Decrypt, options, failure);
}

} // namespace vantorell
