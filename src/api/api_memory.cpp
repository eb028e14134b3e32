// The API's files in memory: a whole BMP, PNG or JPEG file encrypted or
// decrypted into a new block, and an image encoded as a BMP or PNG file.
// The rules are the file route's; only the bytes' home differs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/api_files.hpp"
#include "api/api_internal.hpp"
#include "image/bmp_alpha.hpp"
#include "image/bmp_format.hpp"
#include "image/picture_write.hpp"

namespace vantorell::api {

namespace {

// Hands `bytes` to the caller in a block of its own.
Status HandBytes(std::span<const std::uint8_t> bytes, void **data, std::size_t *size) {
  // malloc(0) may return NULL, which would read as out of memory. Asking for one byte gives an
  // empty result a real block that the caller can free like any other.
  void *block = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (block == nullptr) {
    return Status::Memory;
  }
  if (!bytes.empty()) {
    std::memcpy(block, bytes.data(), bytes.size());
  }
  *data = block;
  *size = bytes.size();
  return Status::Ok;
}

// Gathers the encoder's chunks in `out`. They are appended to what is there, so callers pass an
// empty vector; after a failure it may hold part of a file and must not be handed on.
Status EncodePicture(const Picture &picture, ImageKind kind, std::vector<std::uint8_t> &out,
                     Failure &failure) {
  return PictureEncodeTo(
      picture, kind,
      [&out](std::span<const std::uint8_t> chunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return Status::Ok;
      },
      &failure);
}

// The pixels' verdict as the file route words it.
Status Verdict(Status verdict, Failure &failure) {
  // Gives the two outcomes that come back as a bare status their reason text. Any other status
  // passes through unchanged, with nothing added to `failure` here.
  if (verdict == Status::WrongKey) {
    return SetFailure(&failure, Status::WrongKey, {}, kWrongKeyReason);
  }
  if (verdict == Status::Cancelled) {
    return SetFailure(&failure, Status::Cancelled, {}, "cancelled");
  }
  return verdict;
}

// The read pass reported, then the cipher with its reports; only Ok lets the
// pixels be encoded.
Status CipherReported(bool encrypt, const CipherKey &key, PixelBuffer &pixels,
                      const Reporter &report, Failure &failure) {
  // The bytes are already in memory and decoded, so the read pass is reported as its start and its
  // end only. A true result means the caller asks to stop; the || then skips the second report,
  // and the pixels have not been ciphered yet.
  if (report(0) || report(report.count)) {
    return Verdict(Status::Cancelled, failure);
  }
  // Works on `pixels` in place. After any status but Ok the buffer may be neither the source nor
  // the result, which is why both callers return at once instead of encoding it.
  const Status verdict = CipherChecked(encrypt, key, pixels, report.settings, report);
  return verdict == Status::Ok ? verdict : Verdict(verdict, failure);
}

// A 24-bit BMP to a BMP: every byte around the pixels is kept.
Status RunBmp(bool encrypt, const CipherKey &key, std::span<const std::uint8_t> bytes,
              const Settings &settings, std::vector<std::uint8_t> &out, Failure &failure) {
  // A header fault is not reported here: it only skips the size test, and BmpDecode() below
  // returns the fault with its reason. With a good header, the limit is applied before the pixels
  // are decoded, so an oversized picture is refused early. A max_pixels of 0 turns this test off.
  const HeaderCheck check = BmpValidateHeader(bytes, bytes.size());
  const PictureOptions limits = PictureOptionsOf(settings);
  if (check.status == Status::Ok && limits.max_pixels != 0 &&
      std::uint64_t{check.layout.width} * check.layout.height > limits.max_pixels) {
    return SetFailure(&failure, Status::TooLarge, {},
                      PictureSizeFault(check.layout.width, check.layout.height, limits));
  }
  auto image = BmpDecode(bytes, &failure);
  if (!image.ok()) {
    return CompleteFailure(&failure, image.status(), {});
  }
  // The count must come from the decoded image, as the reports and their total are measured in its
  // pixels.
  const Reporter report{settings, image->pixels.pixel_count()};
  if (const Status status = CipherReported(encrypt, key, image->pixels, report, failure);
      status != Status::Ok) {
    return status;
  }
  // The header and trailer go back in just as BmpDecode() gave them; only the pixels between them
  // have changed.
  auto encoded = BmpEncode(image->header, image->pixels, image->trailer);
  if (!encoded.ok()) {
    return SetFailure(&failure, encoded.status(), {});
  }
  out = std::move(encoded).value();
  // The last report comes once the file is complete, yet a cancel still counts: the status is then
  // not Ok, and TransformMemory() drops `out` without handing it over.
  return report(report.total()) ? Verdict(Status::Cancelled, failure) : Status::Ok;
}

// Any other pair of formats: the picture decoded, ciphered, encoded.
Status RunPicture(bool encrypt, const CipherKey &key, std::span<const std::uint8_t> bytes,
                  ImageKind target, const Settings &settings, std::vector<std::uint8_t> &out,
                  Failure &failure) {
  // The pixel limit travels in the options here, so this route needs no header test of its own as
  // RunBmp() does.
  auto picture = PictureDecode(bytes, PictureOptionsOf(settings), &failure);
  if (!picture.ok()) {
    return CompleteFailure(&failure, picture.status(), {});
  }
  const Reporter report{settings, picture->pixels.pixel_count()};
  if (const Status status = CipherReported(encrypt, key, picture->pixels, report, failure);
      status != Status::Ok) {
    return status;
  }
  // Reached only when the cipher's verdict was Ok, so a wrong key never produces an encoded file.
  if (const Status status = EncodePicture(picture.value(), target, out, failure);
      status != Status::Ok) {
    return status;
  }
  return report(report.total()) ? Verdict(Status::Cancelled, failure) : Status::Ok;
}

// The format written: the options' one, else the source's (a JPEG's is PNG).
Result<ImageKind> TargetOf(const Settings &settings, ImageKind source, Failure &failure) {
  // Checked here because this format comes from the options; vantorell_image_save_memory() checks
  // its own argument instead.
  if (settings.format > VANTORELL_FORMAT_JPEG) {
    return Refuse(failure, Status::Argument, "unknown format " + std::to_string(settings.format));
  }
  // There is no destination path in memory, so only the options can ask for a format. No value
  // means none was asked for, and the source decides below.
  const std::optional<ImageKind> asked = DestinationKind(settings, "");
  if (asked == ImageKind::Jpeg) {
    return SetFailure(&failure, Status::Format, {}, kJpegDestinationReason);
  }
  const ImageKind target = asked.value_or(source == ImageKind::Jpeg ? ImageKind::Png : source);
  // This also catches a JPEG source with no format asked for, since its default is PNG: in a build
  // without PNG, such a call has to ask for BMP.
  if (target == ImageKind::Png && !KindSupported(ImageKind::Png)) {
    return SetFailure(&failure, Status::Format, {},
                      "a PNG destination, and this build writes BMP only");
  }
  return target;
}

// Settles the key, the source's kind and the target before any pixel is decoded, so these faults
// cost little. The order also fixes which fault is reported when there are several: a bad key
// comes before an unreadable file.
Status RunMemory(bool encrypt, const vantorell_key *key, std::span<const std::uint8_t> bytes,
                 const Settings &settings, std::vector<std::uint8_t> &out, Failure &failure) {
  CipherKey cipher_key;
  if (const Status status = ToCipherKey(key, cipher_key, failure); status != Status::Ok) {
    return status;
  }
  // The count is capped because first() must not be asked for more bytes than the span has; input
  // shorter than kSniffSize, even empty, is sniffed as it is.
  const ImageKind kind = SniffImage(bytes.first(std::min(bytes.size(), kSniffSize)));
  // Two separate refusals: a kind that is not read at all, and below it a kind that is known but
  // that this build leaves out.
  if (kind != ImageKind::Bmp && kind != ImageKind::Png && kind != ImageKind::Jpeg) {
    return SetFailure(&failure, Status::Format, {}, UnreadKindReason(kind));
  }
  if (!KindSupported(kind)) {
    return SetFailure(&failure, Status::Format, {}, UnsupportedKindReason(kind));
  }
  auto target = TargetOf(settings, kind, failure);
  if (!target.ok()) {
    return target.status();
  }
  // The byte-keeping route needs BMP on both sides and no alpha. A BMP with alpha goes through
  // RunPicture() even when the target is BMP, as does a BMP turned into a PNG.
  if (kind == ImageKind::Bmp && target.value() == ImageKind::Bmp && !BmpHasAlpha(bytes)) {
    return RunBmp(encrypt, cipher_key, bytes, settings, out, failure);
  }
  return RunPicture(encrypt, cipher_key, bytes, target.value(), settings, out, failure);
}

// The shared body of the encrypt and decrypt calls. The result is built in a local vector and
// reaches the caller only in the last step, so a failure after the outputs are cleared leaves them
// at NULL and 0.
std::int32_t TransformMemory(bool encrypt, const vantorell_key *key, const void *data,
                             std::size_t size, const vantorell_options *options, void **output,
                             std::size_t *output_size) noexcept {
  return vantorell::api::Guarded([&](Failure &failure) {
    // Must come before the outputs are cleared, which writes through both pointers. A refusal here
    // therefore leaves them as the caller had them. NULL data is accepted with a size of 0 and
    // then goes to the sniffer as empty input.
    if (output == nullptr || output_size == nullptr || key == nullptr ||
        (data == nullptr && size != 0)) {
      return Refuse(failure, Status::Argument, "a pointer is NULL");
    }
    *output = nullptr;
    *output_size = 0;
    Settings settings;
    if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
      return status;
    }
    std::vector<std::uint8_t> out;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t *>(data), size);
    if (const Status status = RunMemory(encrypt, key, bytes, settings, out, failure);
        status != Status::Ok) {
      return status;
    }
    // The vector's storage cannot be given away, as the caller frees the result with std::free;
    // hence the copy into a malloc block. For a moment both exist, so the peak is twice the
    // output's size.
    return HandBytes(out, output, output_size);
  });
}

} // namespace

} // namespace vantorell::api

using vantorell::Failure;
using vantorell::Status;
using vantorell::api::Refuse;

extern "C" {

// On success the caller owns *output and releases it with vantorell_memory_free(). `data` is only
// read.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_memory(const vantorell_key *key,
                                                                 const void *data, size_t size,
                                                                 const vantorell_options *options,
                                                                 void **output,
                                                                 size_t *output_size) {
  return vantorell::api::TransformMemory(true, key, data, size, options, output, output_size);
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_memory(const vantorell_key *key,
                                                                 const void *data, size_t size,
                                                                 const vantorell_options *options,
                                                                 void **output,
                                                                 size_t *output_size) {
  return vantorell::api::TransformMemory(false, key, data, size, options, output, output_size);
}

VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_image_save_memory(const vantorell_image *image, uint32_t format,
                            const vantorell_options *options, void **data, size_t *size) {
  return vantorell::api::Guarded([&](Failure &failure) {
    // Only the pointers are tested here; the image's size, stride and layout are left to
    // GatherImage().
    if (image == nullptr || data == nullptr || size == nullptr) {
      return Refuse(failure, Status::Argument, "a pointer is NULL");
    }
    *data = nullptr;
    *size = 0;
    vantorell::api::Settings settings;
    if (const Status status = vantorell::api::ReadOptions(options, settings, failure);
        status != Status::Ok) {
      return status;
    }
    // With no path whose ending could name a format, it has to be given outright. JPEG gets
    // Status::Format, as a real format that cannot be written; any other value is an Argument
    // fault.
    if (format != VANTORELL_FORMAT_BMP && format != VANTORELL_FORMAT_PNG) {
      return format == VANTORELL_FORMAT_JPEG
                 ? SetFailure(&failure, Status::Format, {}, vantorell::kJpegDestinationReason)
                 : Refuse(failure, Status::Argument, "the format must be BMP or PNG");
    }
    const auto kind =
        format == VANTORELL_FORMAT_PNG ? vantorell::ImageKind::Png : vantorell::ImageKind::Bmp;
    // Makes a converted copy, so the encoder sees packed RGB whatever layout the caller used, and
    // the caller's image is not changed.
    auto picture = vantorell::api::GatherImage(*image, kind, failure);
    if (!picture.ok()) {
      return picture.status();
    }
    std::vector<std::uint8_t> out;
    if (const Status status = vantorell::api::EncodePicture(picture.value(), kind, out, failure);
        status != Status::Ok) {
      return status;
    }
    // As in TransformMemory(), the caller's pointers receive the block only after the encoding has
    // succeeded.
    return vantorell::api::HandBytes(out, data, size);
  });
}

// Matches the malloc in HandBytes(), including its one-byte block for an empty result. NULL is
// allowed, as std::free ignores it.
VANTORELL_API_FN void VANTORELL_CALL vantorell_memory_free(void *data) {
  std::free(data);
}

} // extern "C"
