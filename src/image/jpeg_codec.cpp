#include "image/jpeg_codec.hpp"

#include <memory>
#include <string>

#ifdef VANTORELL_HAVE_JPEG
#include <turbojpeg.h>
#endif

namespace vantorell {

#ifndef VANTORELL_HAVE_JPEG

bool JpegSupported() noexcept {
  return false;
}

Result<Picture> JpegDecode(std::span<const std::uint8_t>, const PictureOptions &,
                           Failure *failure) {
  return SetFailure(failure, Status::Format, {}, "JPEG is not supported in this build");
}

#else

namespace {

// Even an all-grey picture costs a JPEG at least a bit or two for each 8 x 8
// block of each channel (one DC code in every scan that carries it), so a
// real file never holds more than about 512 pixels a byte. A file that
// claims far more is a hostile or truncated one, refused before its pixels
// are allocated. Arithmetic coding can go lower; such flat pictures are rare.
constexpr std::uint64_t kMaxPixelsPerByte = 2048;

struct HandleDeleter {
  void operator()(void *handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

Status Refuse(Failure *failure, Status status, std::string reason) {
  return SetFailure(failure, status, {}, std::move(reason));
}

std::string DecoderReason(tjhandle handle) {
  return std::string("corrupt JPEG: ") + tjGetErrorStr2(handle);
}

// The header's size and colour space, checked before anything is allocated.
Status CheckHeader(std::span<const std::uint8_t> bytes, int width, int height, int colorspace,
                   const PictureOptions &options, Failure *failure) {
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    return Refuse(failure, Status::Format,
                  std::string("a ") + (colorspace == TJCS_CMYK ? "CMYK" : "YCCK") +
                      " JPEG (print colours); convert it to RGB first: convert in.jpg "
                      "-colorspace sRGB out.png");
  }
  if (width <= 0 || height <= 0) {
    return Refuse(failure, Status::Format, "corrupt JPEG: no picture size in its header");
  }
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  if (std::string fault = PictureSizeFault(w, h, options); !fault.empty()) {
    return Refuse(failure, Status::TooLarge, std::move(fault));
  }
  if (w * h > std::uint64_t{bytes.size()} * kMaxPixelsPerByte) {
    return Refuse(failure, Status::Format,
                  "truncated JPEG: " + std::to_string(bytes.size()) + " bytes cannot hold " +
                      std::to_string(w) + " x " + std::to_string(h) + " pixels");
  }
  return Status::Ok;
}

} // namespace

bool JpegSupported() noexcept {
  return true;
}

Result<Picture> JpegDecode(std::span<const std::uint8_t> bytes, const PictureOptions &options,
                           Failure *failure) {
  Handle handle(tjInitDecompress());
  if (!handle) {
    return Refuse(failure, Status::Memory, {});
  }
  // The API takes a non-const buffer in this version but never writes it.
  auto *data = const_cast<unsigned char *>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) !=
      0) {
    return Refuse(failure, Status::Format, DecoderReason(handle.get()));
  }
  if (const Status status = CheckHeader(bytes, width, height, colorspace, options, failure);
      status != Status::Ok) {
    return status;
  }
  auto pixels =
      PixelBuffer::Allocate(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!pixels.ok()) {
    return Refuse(failure, pixels.status(), {});
  }
  // Warnings (a truncated or corrupt stream) refuse the file, and a
  // progressive file may have only so many scans: a small hostile file cannot
  // keep the decoder busy.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_ACCURATEDCT;
  if (tjDecompress2(handle.get(), data, size, pixels->data(), width, width * 3, height, TJPF_RGB,
                    flags) != 0) {
    return Refuse(failure, Status::Format, DecoderReason(handle.get()));
  }
  return Picture{ImageKind::Jpeg, std::move(pixels).value()};
}

#endif

} // namespace vantorell
