/*
 * Picks a decoder from a file's leading bytes and hands it the whole file, so the file's name
 * plays no part. PictureDecode first sniffs the kind, then refuses kinds that have no decoder and
 * those this build leaves out, each with its own wording, and only then decodes. PNG and JPEG go
 * straight to their codecs, while a BMP takes one of two paths depending on its alpha. The size
 * limit is one shared function, which the PNG and JPEG decoders also call once they have their
 * headers.
 */
#include "image/picture.hpp"

#include <string_view>

#include "image/bmp_alpha.hpp"
#include "image/bmp_format.hpp"
#include "image/jpeg_codec.hpp"
#include "image/png_codec.hpp"

namespace vantorell {

namespace {

constexpr const char *kWhatIsRead = "Vantorell reads BMP, PNG and JPEG";

// The length test comes first, so a head too short for the signature is a plain mismatch and
// nothing past its end is read: "WEBP" at 8 needs 12 bytes.
bool Starts(std::span<const std::uint8_t> head, std::string_view lead, std::size_t at = 0) {
  return head.size() >= at + lead.size() &&
         std::string_view(reinterpret_cast<const char *>(head.data()) + at, lead.size()) == lead;
}

// HEIF files are ISO boxes: "ftyp" at byte 4, then a brand of the family.
bool IsHeif(std::span<const std::uint8_t> head) {
  if (!Starts(head, "ftyp", 4)) {
    return false;
  }
  for (const char *brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif"}) {
    if (Starts(head, brand, 8)) {
      return true;
    }
  }
  return false;
}

} // namespace

ImageKind SniffImage(std::span<const std::uint8_t> head) noexcept {
  if (head.empty()) {
    return ImageKind::Empty;
  }
  if (Starts(head, "BM")) {
    return ImageKind::Bmp;
  }
  if (Starts(head, "\x89PNG\r\n\x1a\n")) {
    return ImageKind::Png;
  }
  if (Starts(head, "\xff\xd8\xff")) {
    return ImageKind::Jpeg;
  }
  // RIFF also holds other formats, such as WAV and AVI, so the form type at byte 8 must match too.
  if (Starts(head, "RIFF") && Starts(head, "WEBP", 8)) {
    return ImageKind::WebP;
  }
  if (Starts(head, "GIF87a") || Starts(head, "GIF89a")) {
    return ImageKind::Gif;
  }
  // The lengths are given because a view made from the literal alone stops at the NUL: "MM\0*"
  // would shrink to "MM" and match any file that starts with those letters.
  if (Starts(head, std::string_view("II*\0", 4)) || Starts(head, std::string_view("MM\0*", 4))) {
    return ImageKind::Tiff;
  }
  return IsHeif(head) ? ImageKind::Heic : ImageKind::Unknown;
}

const char *ImageKindName(ImageKind kind) noexcept {
  switch (kind) {
  case ImageKind::Bmp: return "BMP";
  case ImageKind::Png: return "PNG";
  case ImageKind::Jpeg: return "JPEG";
  case ImageKind::WebP: return "WebP";
  case ImageKind::Gif: return "GIF";
  case ImageKind::Tiff: return "TIFF";
  case ImageKind::Heic: return "HEIC";
  case ImageKind::Empty:
  case ImageKind::Unknown: break;
  }
  return "unknown";
}

std::string UnreadKindReason(ImageKind kind) {
  if (kind == ImageKind::Empty) {
    return std::string("an empty file; ") + kWhatIsRead;
  }
  if (kind == ImageKind::Unknown) {
    return std::string("not an image (no BMP, PNG or JPEG signature); ") + kWhatIsRead;
  }
  return std::string("a ") + ImageKindName(kind) + " file; " + kWhatIsRead;
}

bool KindSupported(ImageKind kind) noexcept {
  switch (kind) {
  case ImageKind::Bmp: return true;
  case ImageKind::Png: return PngSupported();
  case ImageKind::Jpeg: return JpegSupported();
  default: return false;
  }
}

std::string UnsupportedKindReason(ImageKind kind) {
  std::string read = "BMP";
  if (PngSupported()) {
    read += JpegSupported() ? ", PNG and JPEG" : " and PNG";
  } else if (JpegSupported()) {
    read += " and JPEG";
  } else {
    read += " only";
  }
  return std::string("a ") + ImageKindName(kind) + " file, and this build reads " + read;
}

std::string AlphaRefusal(const char *what) {
  return std::string(what) +
         "; --alpha drop reads the colour only, --alpha keep ciphers the colour and leaves the "
         "alpha in the clear (the alpha shows the picture's outline)";
}

std::string PictureSizeFault(std::uint64_t width, std::uint64_t height,
                             const PictureOptions &options) {
  // Both limits are tested on the 64-bit product: 65536 x 65536 is 4294967296 here, where 32 bits
  // would wrap to 0 and pass. A zero side gives 0 and passes; PixelBuffer::Allocate refuses that.
  const std::uint64_t count = width * height;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  if (count > kMaxPixels) {
    return n(width) + " x " + n(height) + " pixels; at most " + n(kMaxPixels) + " are read";
  }
  if (options.max_pixels != 0 && count > options.max_pixels) {
    return n(width) + " x " + n(height) + " pixels; at most " + n(options.max_pixels) +
           " are allowed";
  }
  return {};
}

Result<Picture> PictureDecode(std::span<const std::uint8_t> bytes, const PictureOptions &options,
                              Failure *failure) {
  // first() needs a count no larger than the span, hence the min for files under 16 bytes.
  const ImageKind kind = SniffImage(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
  if (kind != ImageKind::Bmp && kind != ImageKind::Png && kind != ImageKind::Jpeg) {
    return SetFailure(failure, Status::Format, {}, UnreadKindReason(kind));
  }
  if (!KindSupported(kind)) {
    return SetFailure(failure, Status::Format, {}, UnsupportedKindReason(kind));
  }
  if (kind == ImageKind::Png) {
    return PngDecode(bytes, options, failure);
  }
  if (kind == ImageKind::Jpeg) {
    return JpegDecode(bytes, options, failure);
  }
  if (BmpHasAlpha(bytes)) {
    return BmpAlphaDecode(bytes, options, failure);
  }
  // BmpDecode takes no options, so the caller's max_pixels is applied here, before it runs. A
  // header that fails the check is not reported at this point: control goes on to BmpDecode, whose
  // status is returned.
  if (const HeaderCheck check = BmpValidateHeader(bytes, bytes.size());
      check.status == Status::Ok) {
    if (std::string fault = PictureSizeFault(check.layout.width, check.layout.height, options);
        !fault.empty()) {
      return SetFailure(failure, Status::TooLarge, {}, std::move(fault));
    }
  }
  auto image = BmpDecode(bytes, failure);
  if (!image.ok()) {
    return image.status();
  }
  return Picture{ImageKind::Bmp, std::move(image->pixels)};
}

} // namespace vantorell
