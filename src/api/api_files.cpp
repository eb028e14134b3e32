/*
 * Turns one source into one encrypted or decrypted destination by the lightest route that the two
 * formats allow. RunContentFile settles both kinds, then passes the opened source to RunBmp for a
 * BMP without alpha that stays a BMP, or to RunPicture for other pairs. RunBmp leaves plain jobs
 * to the core's file functions; otherwise both routes hold the pixels, run CipherChecked on them
 * and write after an Ok verdict. The opened source is moved from step to step, so its head must be
 * examined before it is handed on.
 */
#include "api/api_files.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_source.hpp"
#include "cipher/file_ops.hpp"
#include "diagnostics/noise.hpp"
#include "image/bmp_alpha.hpp"
#include "image/bmp_file.hpp"
#include "image/picture_write.hpp"
#include "image/png_codec.hpp"
#include "platform/system.hpp"

namespace vantorell::api {

namespace {

// Names the destination as the subject, so a stopped call reads the same whichever route it took.
Status Cancelled(Failure &failure, const char *destination) {
  return SetFailure(&failure, Status::Cancelled, destination, "cancelled");
}

// The kind a destination's name asks for: .bmp, .png, or .jpg/.jpeg (which
// is refused); nothing for another name, which keeps the source's.
std::optional<ImageKind> NamedKind(std::string_view name) {
  // Looks for the last dot or separator, so a dot in a folder's name is not taken for an
  // extension: "a.png/photo" stops at the slash and names no format, while "a.b/photo.PNG" gives
  // PNG. A backslash counts as a separator on every platform.
  const std::size_t dot = name.find_last_of("./\\");
  if (dot == std::string_view::npos || name[dot] != '.') {
    return std::nullopt;
  }
  std::string ext(name.substr(dot + 1));
  // The parameter is an unsigned char because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "bmp" || ext == "dib") {
    return ImageKind::Bmp;
  }
  if (ext == "png") {
    return ImageKind::Png;
  }
  // Returned as a kind and not as nothing, since nothing would mean keeping the source's format
  // and would put a BMP or PNG under a JPEG name.
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") {
    return ImageKind::Jpeg;
  }
  return std::nullopt;
}

FileOptions FileOptionsOf(const Settings &settings) {
  FileOptions options;
  options.threads = settings.threads;
  options.max_pixels = settings.max_pixels;
  options.no_sync = settings.no_sync;
  options.temporaries = &Temporaries();
  if (settings.progress != nullptr) {
    // The settings are captured by reference, so these options must not outlive them. The C
    // callback's nonzero answer becomes true, which asks for a stop.
    options.progress = [&settings](std::uint64_t done, std::uint64_t total) {
      return settings.progress(settings.context, done, total) != 0;
    };
  }
  return options;
}

Status WrongKey(Failure &failure, const char *destination) {
  return SetFailure(&failure, Status::WrongKey, destination, kWrongKeyReason);
}

// A plan runs on pictures of its own size only.
Status CheckPlanSize(const CipherPlan *plan, const PixelBuffer &pixels, const char *source,
                     Failure &failure) {
  // No plan fits any picture. Width and height are compared separately, so a 200 x 100 picture is
  // refused by a 100 x 200 plan although the pixel counts agree.
  if (plan == nullptr || (pixels.width() == plan->width() && pixels.height() == plan->height())) {
    return Status::Ok;
  }
  return SetFailure(&failure, Status::Argument, source,
                    "is " + std::to_string(pixels.width()) + " x " +
                        std::to_string(pixels.height()) + " pixels, and the plan is for " +
                        std::to_string(plan->width()) + " x " + std::to_string(plan->height()));
}

// The verdict of a cipher that did not finish, as the call returns it.
Status Unfinished(Status verdict, const CipherPlan *plan, Failure &failure,
                  const char *destination) {
  // Call this with a verdict other than Ok: whatever is neither a wrong key nor a plan's lack of
  // memory is reported as cancelled.
  if (verdict == Status::WrongKey) {
    return WrongKey(failure, destination);
  }
  if (verdict == Status::Memory && plan != nullptr) {
    return SetFailure(&failure, Status::Memory, destination,
                      "no memory for this thread's " + std::to_string(plan->ScratchBytes(1)) +
                          " bytes of the plan's scratch");
  }
  return Cancelled(failure, destination);
}

// A 24-bit BMP to a BMP with its pixels in hand: the bytes around the pixels
// are kept, as the core's file operations keep them.
Status RunBmpImage(bool encrypt, const CipherKey &key, BmpImage &image, const char *destination,
                   const Settings &settings, Failure &failure, const CipherPlan *plan) {
  const Reporter report{settings, image.pixels.pixel_count()};
  // The pixels are already in memory, so the reading pass is reported as begun and finished in one
  // go: for 1000 pixels, 0 and then 1000 of 4000. Either report can stop the call before the
  // cipher starts.
  if (report(0) || report(report.count)) {
    return Cancelled(failure, destination);
  }
  Status verdict = Status::Ok;
  FileOptions options = FileOptionsOf(settings);
  options.progress = {}; // reported here, around the cipher
  // The cipher runs inside the writer's first callback, and its false keeps the pixels from being
  // written. The second callback makes the closing report, 4000 of 4000 for 1000 pixels, which can
  // still cancel.
  const Status status = BMPWritePixelsUnless(
      image, destination, options,
      [&](PixelBuffer &pixels) {
        verdict = CipherChecked(encrypt, key, pixels, settings, report, plan);
        return verdict == Status::Ok;
      },
      [&] { return report(report.total()); }, &failure);
  // Looked at before the writer's status, because the callback could tell the writer no more than
  // true or false; the verdict still knows a wrong key from a cancellation.
  if (verdict != Status::Ok) {
    return Unfinished(verdict, plan, failure, destination);
  }
  if (status == Status::Cancelled) {
    return Cancelled(failure, destination);
  }
  return CompleteFailure(&failure, status, destination);
}

// A 24-bit BMP through the core's reader, which holds the pixels and nothing
// more: a stream's bytes behind them stay in the stream.
Result<BmpImage> ReadBmp(const char *source, OpenedStream opened, const FileOptions &options,
                         Failure &failure) {
  // Sniffing has already taken the head out of a stream, so it is handed over along with the rest.
  // A named file is simply read again through its path.
  auto image = opened.is_stream
                   ? BMPReadStream(std::move(opened.file), opened.head, source, options, &failure)
                   : BMPReadPixels(source, options, &failure);
  if (!image.ok()) {
    return CompleteFailure(&failure, image.status(), source);
  }
  return image;
}

Status RunBmp(bool encrypt, const CipherKey &key, const char *source, const char *destination,
              OpenedStream opened, const Settings &settings, Failure &failure,
              const CipherPlan *plan) {
  // The key check looks at decrypted pixels, so the flag has no effect when encrypting.
  const bool checked = !encrypt && (settings.flags & VANTORELL_CHECK_KEY) != 0;
  const FileOptions options = FileOptionsOf(settings);
  // The core's own functions take two paths, and have no place for a plan or for a look at the
  // result before it is written. A stream, a checked decryption or a plan therefore needs the
  // pixels in hand.
  if (!opened.is_stream && !checked && plan == nullptr) {
    return encrypt ? BMPEncryptFile(source, destination, key, options, &failure)
                   : BMPDecryptFile(source, destination, key, options, &failure);
  }
  auto image = ReadBmp(source, std::move(opened), options, failure);
  if (!image.ok()) {
    return image.status();
  }
  if (const Status fits = CheckPlanSize(plan, image->pixels, source, failure); fits != Status::Ok) {
    return fits;
  }
  return RunBmpImage(encrypt, key, image.value(), destination, settings, failure, plan);
}

} // namespace

// Works in place, so after any result but Ok the buffer may hold half-finished or wrongly
// decrypted pixels. It must then be dropped, not used for another try.
Status CipherChecked(bool encrypt, const CipherKey &key, PixelBuffer &pixels,
                     const Settings &settings, const Reporter &report, const CipherPlan *plan) {
  if (plan != nullptr) {
    // The buffer's rows are top-down RGB without padding.
    const FrameLayout frame{pixels.data(), std::size_t{pixels.width()} * 3, 3, true, false};
    const Status status =
        encrypt ? plan->Encrypt(frame, settings.threads) : plan->Decrypt(frame, settings.threads);
    if (status != Status::Ok) {
      return status;
    }
    // The plan is given no callback, so its two passes are reported together once they are done:
    // for 1000 pixels, 3000 of 4000. A stop requested during the plan's run takes effect here.
    if (report(report.count * 3)) {
      return Status::Cancelled;
    }
  } else {
    // Shifts the cipher's own count past the reading pass, so 500 done in a picture of 1000 pixels
    // is reported as 1500 of 4000. A true answer stops the cipher, which then returns false.
    const auto reports = [&](std::uint64_t done) { return report(report.count + done); };
    const bool finished =
        encrypt ? PixelEncrypt(pixels.data(), pixels.pixel_count(), key, settings.threads, reports)
                : PixelDecrypt(pixels.data(), pixels.pixel_count(), key, settings.threads, reports);
    if (!finished) {
      return Status::Cancelled;
    }
  }
  // The noise test comes last in the condition, so the pixels are scanned for checked decryptions
  // alone. It judges by appearance: a picture that was noise before it was encrypted is refused
  // too.
  if (!encrypt && (settings.flags & VANTORELL_CHECK_KEY) != 0 && LooksLikeNoise(pixels)) {
    return Status::WrongKey;
  }
  return Status::Ok;
}

Result<Picture> ReadPicture(const char *source, OpenedStream opened, const Settings &settings,
                            Failure &failure) {
  // A BMP with alpha does not take this way; it falls through to the general decoder below, which
  // is given the caller's alpha choice.
  if (SniffImage(opened.head) == ImageKind::Bmp && !BmpHasAlpha(opened.head)) {
    auto image = ReadBmp(source, std::move(opened), FileOptionsOf(settings), failure);
    if (!image.ok()) {
      return image.status();
    }
    // Just the pixels go on; what the BMP held around them is dropped here, while RunBmp's route
    // keeps it.
    return Picture{ImageKind::Bmp, std::move(image->pixels)};
  }
  if (SniffImage(opened.head) == ImageKind::Png && KindSupported(ImageKind::Png) &&
      !opened.is_stream) {
    // The file is opened afresh by its path so that the decoder starts at the first byte, which
    // sniffing has already read past. A stream cannot be opened twice, so a PNG from one goes
    // through ReadWhole.
    auto file = platform::OpenSource(source);
    if (!file.ok()) {
      return SetFailure(&failure, Status::Source, source, "cannot open the source",
                        platform::SystemError());
    }
    auto picture = PngDecodeFile(file->file, file->size, PictureOptionsOf(settings), &failure);
    if (!picture.ok()) {
      return CompleteFailure(&failure, picture.status(), source);
    }
    return picture;
  }
  auto bytes = ReadWhole(source, std::move(opened), failure);
  if (!bytes.ok()) {
    return bytes.status();
  }
  auto picture = PictureDecode(bytes.value(), PictureOptionsOf(settings), &failure);
  if (!picture.ok()) {
    return CompleteFailure(&failure, picture.status(), source);
  }
  return picture;
}

namespace {

// Any other pair of formats: the picture through memory, written in the
// destination's format.
Status RunPicture(bool encrypt, const CipherKey &key, const char *source, const char *destination,
                  ImageKind kind, OpenedStream opened, const Settings &settings, Failure &failure,
                  const CipherPlan *plan) {
  // The kind passed in is the destination's; the source's is found again from its head inside
  // ReadPicture.
  auto picture = ReadPicture(source, std::move(opened), settings, failure);
  if (!picture.ok()) {
    return picture.status();
  }
  if (const Status fits = CheckPlanSize(plan, picture->pixels, source, failure);
      fits != Status::Ok) {
    return fits;
  }
  // Built after decoding, because the pixel count that all the reports are scaled by is not known
  // earlier.
  const Reporter report{settings, picture->pixels.pixel_count()};
  if (report(0) || report(report.count)) {
    return Cancelled(failure, destination);
  }
  const Status verdict = CipherChecked(encrypt, key, picture->pixels, settings, report, plan);
  if (verdict != Status::Ok) {
    return Unfinished(verdict, plan, failure, destination);
  }
  PictureWriteOptions options;
  options.sync = !settings.no_sync;
  options.temporaries = &Temporaries();
  // The closing report is also the last chance to stop before the destination is committed. The
  // reporter is captured by reference and outlives the write.
  options.stop_before_commit = [&] { return report(report.total()); };
  return PictureWrite(picture.value(), kind, destination, options, &failure);
}

} // namespace

// A format in the options beats the name: with PNG chosen, "out.bmp" is written as a PNG. The
// default branch serves callers that set no format, as ReadOptions has refused numbers above the
// known ones.
std::optional<ImageKind> DestinationKind(const Settings &settings, const char *destination) {
  switch (settings.format) {
  case VANTORELL_FORMAT_BMP: return ImageKind::Bmp;
  case VANTORELL_FORMAT_PNG: return ImageKind::Png;
  case VANTORELL_FORMAT_JPEG: return ImageKind::Jpeg;
  default: return NamedKind(destination);
  }
}

// With neither alpha flag set, the choice stays at the default of PictureOptions. The order of the
// two tests does not matter for settings from ReadOptions, which refuses both flags together.
PictureOptions PictureOptionsOf(const Settings &settings) noexcept {
  PictureOptions options;
  options.max_pixels = settings.max_pixels;
  options.reduce_depth = (settings.flags & VANTORELL_DEPTH_8) != 0;
  if ((settings.flags & VANTORELL_ALPHA_DROP) != 0) {
    options.alpha = AlphaChoice::Drop;
  } else if ((settings.flags & VANTORELL_ALPHA_KEEP) != 0) {
    options.alpha = AlphaChoice::Keep;
  }
  return options;
}

Status RunContentFile(bool encrypt, const CipherKey &key, const char *source,
                      const char *destination, const Settings &settings, Failure &failure,
                      const CipherPlan *plan) {
  const std::optional<ImageKind> named = DestinationKind(settings, destination);
  // Refused before the source is opened, so a stream loses no bytes to a call that could not
  // succeed.
  if (named == ImageKind::Jpeg) {
    return SetFailure(&failure, Status::Format, destination, kJpegDestinationReason);
  }
  auto opened = OpenAndSniff(source, failure);
  if (!opened.ok()) {
    return opened.status();
  }
  // The kind comes from the bytes and not the source's name, so a BMP saved as "photo.png" is
  // treated as a BMP.
  const ImageKind kind = SniffImage(opened->head);
  if (kind != ImageKind::Bmp && kind != ImageKind::Png && kind != ImageKind::Jpeg) {
    return SetFailure(&failure, Status::Format, source, UnreadKindReason(kind));
  }
  // A kind can be recognised and still be missing from this build, which gets a different reason
  // from a kind that is not read at all.
  if (!KindSupported(kind)) {
    return SetFailure(&failure, Status::Format, source, UnsupportedKindReason(kind));
  }
  // A JPEG cannot be written back: a name without a format gets a PNG.
  const ImageKind target = named.value_or(kind == ImageKind::Jpeg ? ImageKind::Png : kind);
  // The test above covered the source's kind alone; a BMP source with a PNG destination reaches
  // this one, and is refused before its pixels are read.
  if (target == ImageKind::Png && !KindSupported(ImageKind::Png)) {
    return SetFailure(&failure, Status::Format, destination,
                      "a PNG destination, and this build writes BMP only");
  }
  // A BMP with alpha goes through RunPicture even when the destination is a BMP, since RunBmp's
  // reader is for 24-bit pixels. The head is examined here, before the opened source is moved into
  // either call.
  if (kind == ImageKind::Bmp && target == ImageKind::Bmp && !BmpHasAlpha(opened->head)) {
    return RunBmp(encrypt, key, source, destination, std::move(opened).value(), settings, failure,
                  plan);
  }
  return RunPicture(encrypt, key, source, destination, target, std::move(opened).value(), settings,
                    failure, plan);
}

} // namespace vantorell::api
