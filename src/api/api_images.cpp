// The API's images by content: load a BMP, PNG or JPEG file into memory,
// save one as BMP or PNG.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "api/api_files.hpp"
#include "api/api_internal.hpp"
#include "api/api_source.hpp"
#include "image/picture.hpp"
#include "image/picture_write.hpp"

namespace vantorell::api {

namespace {

// An image handed out: the caller's struct, then its pixels in one block.
vantorell_image *Hand(Picture &picture) {
  // An empty alpha plane means the picture has no alpha, and that one test decides the layout, the
  // stride and the way the pixels are copied below.
  const bool alpha = !picture.alpha.empty();
  const std::size_t width = picture.pixels.width();
  // Rows are packed without padding: a row of 5 pixels takes 15 bytes as RGB and 20 bytes with
  // alpha.
  const std::size_t stride = width * (alpha ? 4 : 3);
  // Rounds the struct's size up to a multiple of 64, where the pixels begin: a 56-byte struct
  // would give 64, a 72-byte one 128.
  const std::size_t head = (sizeof(vantorell_image) + 63) / 64 * 64;
  // One allocation holds the struct and the pixels, so vantorell_image_free() releases both at
  // once and image->pixels must never be freed by itself.
  auto *image =
      static_cast<vantorell_image *>(std::malloc(head + stride * picture.pixels.height()));
  if (image == nullptr) {
    return nullptr;
  }
  image->width = picture.pixels.width();
  image->height = picture.pixels.height();
  image->stride = static_cast<ptrdiff_t>(stride);
  image->layout = (alpha ? VANTORELL_RGBX : VANTORELL_RGB) | VANTORELL_TOP_DOWN;
  image->alpha = alpha ? 1u : 0u;
  image->pixels = reinterpret_cast<std::uint8_t *>(image) + head;
  switch (picture.kind) {
  case ImageKind::Png: image->format = VANTORELL_FORMAT_PNG; break;
  case ImageKind::Jpeg: image->format = VANTORELL_FORMAT_JPEG; break;
  default: image->format = VANTORELL_FORMAT_BMP; break;
  }
  // Without alpha both sides hold 3 packed bytes a pixel, so one copy moves the whole picture. It
  // relies on the buffer being exactly stride * height bytes, which is what the block reserved.
  if (!alpha) {
    std::memcpy(image->pixels, picture.pixels.data(), picture.pixels.size_bytes());
    return image;
  }
  // Weaves the separate alpha plane into the colours: pixel 2 takes its colour from bytes 6 to 8,
  // puts it at bytes 8 to 10, and its alpha goes to byte 11.
  for (std::size_t i = 0; i < picture.pixels.pixel_count(); ++i) {
    std::memcpy(image->pixels + i * 4, picture.pixels.data() + i * 3, 3);
    image->pixels[i * 4 + 3] = picture.alpha[i];
  }
  return image;
}

// Reads the picture that `read(settings)` gives into a new image for the caller.
template <class Read>
Status Load(const vantorell_options *options, vantorell_image **image, Failure &failure,
            const Read &read) {
  // This comes first because the next step clears *image, so that a failure further on leaves the
  // caller with NULL and not a stale pointer.
  if (image == nullptr) {
    return Refuse(failure, Status::Argument, "the image pointer is NULL");
  }
  *image = nullptr;
  Settings settings;
  // The options are settled before `read` runs, so a bad option is reported without a file being
  // opened or bytes being decoded.
  if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
    return status;
  }
  Result<Picture> picture = read(settings);
  if (!picture.ok()) {
    return picture.status();
  }
  *image = Hand(picture.value());
  // Hand() gives NULL only when its allocation fails, hence Memory as the one fault left here.
  return *image != nullptr ? Status::Ok : Status::Memory;
}

// Byte order of a layout's pixel: where red sits, and the pixel's size.
struct PixelOrder {
  // 0 or 2. Green is at 1 in either order and blue at 2 - red, so this one offset describes the
  // whole pixel.
  std::size_t red;
  std::size_t size;
};

// Fills `order` on the way, as the later checks need the pixel's size. The caller may use `order`
// only when the result is Ok.
Status CheckImage(const vantorell_image &image, PixelOrder &order, Failure &failure) {
  // The low byte is the pixel order and bit 8 the only flag let through: a layout with 0x200 or a
  // higher bit set is refused, and so is an order numbered above VANTORELL_RGBX.
  const std::uint32_t bytes = image.layout & 0xffu;
  if (bytes > VANTORELL_RGBX || (image.layout & ~std::uint32_t{0x1ffu}) != 0) {
    return Refuse(failure, Status::Argument, "unknown layout " + std::to_string(image.layout));
  }
  // Relies on the numbering of the layouts: the 4-byte ones must be those from VANTORELL_BGRX up.
  // A new layout has to keep to that or change this line.
  order.size = bytes >= VANTORELL_BGRX ? 4 : 3;
  order.red = (bytes == VANTORELL_RGB || bytes == VANTORELL_RGBX) ? 0 : 2;
  if (image.pixels == nullptr || image.width == 0 || image.height == 0) {
    return Refuse(failure, Status::Argument, "the image has no pixels");
  }
  // The sign is tested first, since a negative stride cast to unsigned would become huge and pass.
  // Rows stored bottom up are told by the layout, not by the stride. Padding is fine: 5 RGB pixels
  // need 15 bytes, and a stride of 16 is accepted.
  if (image.stride < 0 ||
      static_cast<std::uint64_t>(image.stride) < std::uint64_t{image.width} * order.size) {
    return Refuse(failure, Status::Argument, "the stride is below the row's bytes");
  }
  // GatherImage() reads alpha from the fourth byte of a pixel, which a 3-byte layout does not
  // have.
  if (image.alpha != 0 && order.size != 4) {
    return Refuse(failure, Status::Argument, "alpha needs a 4-byte layout");
  }
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip under the
  // limit.
  if (std::uint64_t{image.width} * image.height > kMaxPixels) {
    return Refuse(failure, Status::TooLarge, PictureSizeFault(image.width, image.height, {}));
  }
  return Status::Ok;
}

} // namespace

// Copies a caller's image of any accepted layout into the one shape the writers take: top-down
// packed RGB with alpha in a plane of its own. The caller's image is only read. Both Save() and
// vantorell_image_save_memory() come through here, so CheckImage() guards both.
Result<Picture> GatherImage(const vantorell_image &image, ImageKind kind, Failure &failure) {
  PixelOrder order{};
  if (const Status status = CheckImage(image, order, failure); status != Status::Ok) {
    return status;
  }
  auto pixels = PixelBuffer::Allocate(image.width, image.height);
  if (!pixels.ok()) {
    return Refuse(failure, pixels.status(), {});
  }
  Picture picture{kind, std::move(pixels).value()};
  // The plane stays empty when image.alpha is 0, even for a 4-byte layout; the fourth byte is then
  // ignored.
  if (image.alpha != 0) {
    picture.alpha.resize(std::size_t{image.width} * image.height);
  }
  const bool top_down = (image.layout & VANTORELL_TOP_DOWN) != 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Output rows run top down, so a bottom-up image is read from its last stored row: with a
    // height of 3, y = 0 reads row 2 and y = 2 reads row 0.
    const std::uint32_t row = top_down ? y : image.height - 1 - y;
    const std::uint8_t *in = image.pixels + static_cast<std::size_t>(image.stride) * row;
    std::uint8_t *out = picture.pixels.data() + std::size_t{y} * image.width * 3;
    for (std::uint32_t x = 0; x < image.width; ++x, in += order.size, out += 3) {
      // With red at 2 (BGR) this takes bytes 2, 1, 0; with red at 0 (RGB) it takes 0, 1, 2.
      out[0] = in[order.red];
      out[1] = in[1];
      out[2] = in[2 - order.red];
      if (image.alpha != 0) {
        picture.alpha[std::size_t{y} * image.width + x] = in[3];
      }
    }
  }
  return picture;
}

namespace {

// The pointers, the format and the destination's kind are settled before GatherImage() copies the
// pixels, so a refused destination costs no copy. Nothing is written before PictureWrite().
Status Save(const vantorell_image *image, const char *path, std::uint32_t format,
            const vantorell_options *options, Failure &failure) {
  Settings settings;
  if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
    return status;
  }
  if (image == nullptr || path == nullptr) {
    return Refuse(failure, Status::Argument,
                  image == nullptr ? "the image is NULL" : "the path is NULL");
  }
  if (format > VANTORELL_FORMAT_JPEG) {
    return Refuse(failure, Status::Argument, "unknown format " + std::to_string(format));
  }
  // The call's own format argument replaces the one read from the options before the kind is
  // chosen.
  settings.format = format;
  const auto kind = DestinationKind(settings, path);
  if (!kind) {
    return SetFailure(&failure, Status::Argument, path,
                      "names no format: end it in .png or .bmp, or give the format");
  }
  // JPEG is a known format and so passes the range check above, but it can only be read, not
  // written.
  if (*kind == ImageKind::Jpeg) {
    return SetFailure(&failure, Status::Format, path, kJpegDestinationReason);
  }
  auto picture = GatherImage(*image, *kind, failure);
  if (!picture.ok()) {
    return picture.status();
  }
  PictureWriteOptions write;
  write.sync = !settings.no_sync;
  write.temporaries = &Temporaries();
  return PictureWrite(picture.value(), *kind, path, write, &failure);
}

} // namespace

} // namespace vantorell::api

using vantorell::Failure;
using vantorell::Status;
using vantorell::api::Guarded;
using vantorell::api::Refuse;

extern "C" {

// The path is checked inside the reader, which Load() calls last, so a NULL image pointer or a bad
// option is reported ahead of a NULL path.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load(const char *path,
                                                             const vantorell_options *options,
                                                             vantorell_image **image) {
  return Guarded([&](Failure &failure) {
    return vantorell::api::Load(
        options, image, failure,
        [&](const vantorell::api::Settings &settings) -> vantorell::Result<vantorell::Picture> {
          if (path == nullptr) {
            return Refuse(failure, Status::Argument, "the path is NULL");
          }
          auto opened = vantorell::api::OpenAndSniff(path, failure);
          if (!opened.ok()) {
            return opened.status();
          }
          return vantorell::api::ReadPicture(path, std::move(opened).value(), settings, failure);
        });
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load_memory(
    const void *data, size_t size, const vantorell_options *options, vantorell_image **image) {
  return Guarded([&](Failure &failure) {
    // NULL with a size of 0 is let through as an empty span; the decoder then gives the verdict on
    // it.
    if (data == nullptr && size != 0) {
      return Refuse(failure, Status::Argument, "the data is NULL");
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t *>(data), size);
    return vantorell::api::Load(
        options, image, failure,
        [&](const vantorell::api::Settings &settings) -> vantorell::Result<vantorell::Picture> {
          auto picture =
              vantorell::PictureDecode(bytes, vantorell::api::PictureOptionsOf(settings), &failure);
          if (!picture.ok()) {
            return CompleteFailure(&failure, picture.status(), {});
          }
          return picture;
        });
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_save(const vantorell_image *image,
                                                             const char *path, uint32_t format,
                                                             const vantorell_options *options) {
  return Guarded([&](Failure &failure) {
    return vantorell::api::Save(image, path, format, options, failure);
  });
}

// For images from the load calls only, whose pixels share the struct's block; an image that the
// caller built around its own pixels must not come here. NULL is allowed, as std::free ignores it.
VANTORELL_API_FN void VANTORELL_CALL vantorell_image_free(vantorell_image *image) {
  std::free(image);
}

} // extern "C"
