/*
 * Turns a picture into file bytes through a `write` callback, and puts those bytes in place of a
 * destination file. PictureEncodeTo chooses the format and knows nothing of files; PictureWrite
 * gives it a callback that feeds a platform::Replacement, and commits only after the encoding has
 * returned Ok. An early return leaves the replacement uncommitted. Statuses travel back through
 * the callback, so a failed write ends a BMP at once.
 */
#include "image/picture_write.hpp"

#include <vector>

#include "image/bmp_format.hpp"
#include "image/png_codec.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vantorell {

namespace {

// Rows go out one at a time, bottom row first, so the file is never held.
Status BmpEncodeTo(const PixelBuffer &pixels,
                   const std::function<Status(std::span<const std::uint8_t>)> &write) {
  const auto header = BmpMakeHeader(pixels.width(), pixels.height());
  Status status = write(header);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(BmpRowStride(pixels.width())), 0);
  const std::size_t row_bytes = std::size_t{pixels.width()} * 3;
  // The status is tested before y is lowered, so a failed header or row stops the loop. The
  // decrement inside the test lets the unsigned y visit row 0 and still end: height 3 visits 2, 1,
  // 0.
  for (std::uint32_t y = pixels.height(); status == Status::Ok && y-- > 0;) {
    BmpConvertPixels(pixels.data() + y * row_bytes, pixels.width(), row.data());
    status = write(row);
  }
  return status;
}

} // namespace

Status PictureEncodeTo(const Picture &picture, ImageKind kind,
                       const std::function<Status(std::span<const std::uint8_t>)> &write,
                       Failure *failure) {
  if (kind == ImageKind::Png) {
    if (!PngSupported()) {
      return SetFailure(failure, Status::Format, {},
                        "a PNG destination, and this build writes BMP only");
    }
    return PngEncodeTo(picture, write, failure);
  }
  if (kind != ImageKind::Bmp) {
    return SetFailure(failure, Status::Format, {}, kJpegDestinationReason);
  }
  if (!picture.alpha.empty()) {
    return SetFailure(failure, Status::Format, {},
                      "a BMP keeps no alpha: name a .png destination to keep it");
  }
  return BmpEncodeTo(picture.pixels, write);
}

Status PictureWrite(const Picture &picture, ImageKind kind, const char *destination,
                    const PictureWriteOptions &options, Failure *failure) {
  platform::ReplaceOptions replace;
  replace.temporaries = options.temporaries;
  replace.sync = options.sync;
  std::string refusal;
  replace.refusal = &refusal;
  const auto fail = [&](Status status, int error) {
    return SetFailure(failure, status, destination,
                      refusal.empty() ? "cannot write the destination" : refusal, error);
  };
  auto replacement = platform::Replacement::Create(destination, replace);
  if (!replacement.ok()) {
    return fail(replacement.status(), platform::SystemError());
  }
  int write_error = 0;
  Status status = PictureEncodeTo(
      picture, kind,
      [&](std::span<const std::uint8_t> bytes) {
        const Status written = replacement->Write(bytes.data(), bytes.size());
        // The system error is taken right after the failing write, before a later call can replace
        // it.
        write_error = written == Status::Ok ? 0 : platform::SystemError();
        return written;
      },
      failure);
  if (status == Status::Ok && options.stop_before_commit && options.stop_before_commit()) {
    return SetFailure(failure, Status::Cancelled, destination);
  }
  if (status == Status::Ok) {
    status = replacement->Commit();
    write_error = status == Status::Ok ? 0 : platform::SystemError();
  }
  if (status == Status::Destination) {
    return fail(status, write_error);
  }
  // A refused kind already has its reason from PictureEncodeTo, so only the destination is passed
  // on here; fail() would put the general write message in its place.
  if (status != Status::Ok) {
    return CompleteFailure(failure, status, destination);
  }
  return Status::Ok;
}

} // namespace vantorell
