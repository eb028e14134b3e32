// The PNG decoder: any 8- or 16-bit PNG into RGB (and alpha, when kept),
// from bytes in memory or read from a file as libspng asks for them.
#include "image/png_codec.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#ifdef VANTORELL_HAVE_PNG
#include "image/png_spng.hpp"
#endif

#include "platform/memory.hpp"

namespace vantorell {

#ifndef VANTORELL_HAVE_PNG

bool PngSupported() noexcept {
  return false;
}

Result<Picture> PngDecode(std::span<const std::uint8_t>, const PictureOptions &, Failure *failure) {
  return SetFailure(failure, Status::Format, {}, kNoPngReason);
}

Result<Picture> PngDecodeFile(const platform::File &, std::uint64_t, const PictureOptions &,
                              Failure *failure) {
  return SetFailure(failure, Status::Format, {}, kNoPngReason);
}

#else

using png::Context;
using png::LoadBig32;
using png::Refuse;

namespace {

bool PngSignature(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= png::kSignature.size() &&
         std::equal(png::kSignature.begin(), png::kSignature.end(), bytes.begin());
}

// Chunks beside the pixels that libspng keeps in memory (text, ICC profiles)
// are capped, so a small hostile file cannot ask for much memory.
constexpr std::size_t kChunkSizeLimit = std::size_t{64} << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t{128} << 20;
constexpr int kChunkCountLimit = 4096;

// Deflate cannot expand data more than 1032 to 1 (two bits for 258 bytes); a
// file far shorter than its rows need is refused before the pixels' buffer is
// allocated. The margin covers the zlib and chunk framing.
constexpr std::uint64_t kMaxInflateRatio = 1100;

bool IsKeptType(const std::uint8_t *type) noexcept {
  static constexpr const char *kKept[] = {"iCCP", "sRGB", "gAMA", "cHRM", "pHYs"};
  return std::any_of(std::begin(kKept), std::end(kKept),
                     [&](const char *name) { return std::memcmp(type, name, 4) == 0; });
}

// Returns the whole bytes of the kept chunks before the first IDAT, in file
// order. The file has been decoded already, so its chunk layout is sound;
// the bounds are checked all the same.
std::vector<std::uint8_t> KeptChunks(std::span<const std::uint8_t> bytes, bool grey) {
  std::vector<std::uint8_t> kept;
  std::size_t at = png::kSignature.size();
  while (bytes.size() - at >= 12) {
    const std::uint64_t length = LoadBig32(&bytes[at]);
    const std::uint8_t *type = &bytes[at + 4];
    if (length > bytes.size() - at - 12 || std::memcmp(type, "IDAT", 4) == 0) {
      break;
    }
    const std::size_t whole = static_cast<std::size_t>(length) + 12;
    // A grey image's ICC profile is a grey profile, which does not fit RGB.
    if (IsKeptType(type) && !(grey && std::memcmp(type, "iCCP", 4) == 0)) {
      kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + whole));
    }
    at += whole;
  }
  return kept;
}

std::string DecodeReason(int error) {
  switch (error) {
  case SPNG_IO_EOF:
  case SPNG_EIDAT_TOO_SHORT: return "truncated PNG";
  case SPNG_ECHUNK_CRC: return "corrupt PNG: a chunk's checksum does not match";
  case SPNG_ECHUNK_LIMITS: return "PNG chunks beyond the size limits";
  case SPNG_EMEM: return "not enough memory for the PNG";
  default: return std::string("corrupt PNG: ") + spng_strerror(error);
  }
}

// A decoder with the limits on, its input not yet set.
Context NewDecoder() {
  Context ctx(spng_ctx_new(0));
  if (ctx) {
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
    spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, kChunkCountLimit);
  }
  return ctx;
}

// Whether the picture has alpha: an alpha channel, or tRNS that makes some
// palette entry, grey or RGB value transparent. Returns the decoder's error.
int FindAlpha(spng_ctx *ctx, const spng_ihdr &ihdr, bool &alpha) {
  alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
          ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_trns trns{};
  const int error = spng_get_trns(ctx, &trns);
  if (error == SPNG_ECHUNKAVAIL) {
    return 0;
  }
  if (error == 0) {
    alpha = alpha || ihdr.color_type != SPNG_COLOR_TYPE_INDEXED ||
            !std::all_of(trns.type3_alpha, trns.type3_alpha + trns.n_type3_entries,
                         [](std::uint8_t a) { return a == 255; });
  }
  return error;
}

// Each stored row is a filter byte and the packed samples (interlacing only
// adds to that); deflate cannot make them smaller than kMaxInflateRatio.
bool TooShortForRows(std::uint64_t size, const spng_ihdr &ihdr) {
  static constexpr std::uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4;
  const std::uint64_t row_bytes =
      1 + (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
  return size * kMaxInflateRatio < row_bytes * ihdr.height;
}

// Decodes RGBA into a block of its own, then splits it into the colour and
// the alpha plane.
int DecodeKeepingAlpha(spng_ctx *ctx, Picture &picture) {
  const std::size_t count = picture.pixels.pixel_count();
  std::size_t size = 0;
  int error = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  if (error != 0 || size != count * 4) {
    return error != 0 ? error : SPNG_EINTERNAL;
  }
  platform::LargeBlock rgba = platform::AllocateLarge(size);
  if (!rgba) {
    return SPNG_EMEM;
  }
  error = spng_decode_image(ctx, rgba.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (error != 0) {
    return error;
  }
  picture.alpha.resize(count);
  std::uint8_t *out = picture.pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out + i * 3, rgba.get() + i * 4, 3);
    picture.alpha[i] = rgba[i * 4 + 3];
  }
  return 0;
}

int DecodeColour(spng_ctx *ctx, Picture &picture) {
  std::size_t size = 0;
  int error = spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size);
  if (error == 0 && size != picture.pixels.size_bytes()) {
    error = SPNG_EINTERNAL;
  }
  return error != 0 ? error : spng_decode_image(ctx, picture.pixels.data(), size, SPNG_FMT_RGB8, 0);
}

} // namespace

bool PngSupported() noexcept {
  return true;
}

namespace {

// Decodes the picture whose input `ctx` has, a file of `size` bytes whose
// chunks before the first IDAT are in `head`.
Result<Picture> Decode(spng_ctx *ctx, std::uint64_t size, std::span<const std::uint8_t> head,
                       const PictureOptions &options, Failure *failure) {
  spng_ihdr ihdr{};
  int error = spng_get_ihdr(ctx, &ihdr);
  if (error != 0) {
    return Refuse<Picture>(failure, error == SPNG_EMEM ? Status::Memory : Status::Format,
                           DecodeReason(error));
  }
  if (std::string fault = PictureSizeFault(ihdr.width, ihdr.height, options); !fault.empty()) {
    return Refuse<Picture>(failure, Status::TooLarge, std::move(fault));
  }
  if (ihdr.bit_depth == 16 && !options.reduce_depth) {
    return Refuse<Picture>(failure, Status::Format,
                           "16 bits per sample; --depth 8 reduces it to 8 bits (the decrypted "
                           "image is then 8-bit), or convert it first: convert in.png -depth 8 "
                           "out.png");
  }
  bool alpha = false;
  if (error = FindAlpha(ctx, ihdr, alpha); error != 0) {
    return Refuse<Picture>(failure, Status::Format, DecodeReason(error));
  }
  if (alpha && options.alpha == AlphaChoice::Refuse) {
    return Refuse<Picture>(failure, Status::Format, AlphaRefusal("has an alpha channel"));
  }
  if (TooShortForRows(size, ihdr)) {
    return Refuse<Picture>(failure, Status::Format, "truncated PNG");
  }
  auto buffer = PixelBuffer::Allocate(ihdr.width, ihdr.height);
  if (!buffer.ok()) {
    return Refuse<Picture>(failure, buffer.status(), "");
  }
  Picture picture{ImageKind::Png, std::move(buffer).value()};
  error = alpha && options.alpha == AlphaChoice::Keep ? DecodeKeepingAlpha(ctx, picture)
                                                      : DecodeColour(ctx, picture);
  if (error == 0) {
    error = spng_decode_chunks(ctx); // the chunks after the pixels, to IEND
  }
  if (error != 0) {
    return Refuse<Picture>(failure, error == SPNG_EMEM ? Status::Memory : Status::Format,
                           DecodeReason(error));
  }
  picture.png_chunks = KeptChunks(head, ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                            ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
  return picture;
}

// A file read as the decoder asks: first the chunks before the first IDAT,
// already read (the kept chunks are copied from them), then the rest.
struct FileInput {
  std::vector<std::uint8_t> head;
  std::size_t served = 0;
  const platform::File *file;
};

int ReadInput(spng_ctx *, void *user, void *data, std::size_t length) {
  auto &input = *static_cast<FileInput *>(user);
  auto *out = static_cast<std::uint8_t *>(data);
  const std::size_t from_head = std::min(length, input.head.size() - input.served);
  std::memcpy(out, input.head.data() + input.served, from_head);
  input.served += from_head;
  if (from_head == length) {
    return 0;
  }
  auto got = input.file->ReadUpTo(out + from_head, length - from_head);
  return got.ok() && got.value() == length - from_head ? 0 : SPNG_IO_EOF;
}

// Reads the signature and every chunk before the first IDAT (its length and
// type included), within the decoder's own chunk limits. A file that ends or
// fails first is left for the decoder to tell.
void ReadHead(FileInput &input) {
  std::uint8_t bytes[8];
  auto got = input.file->ReadUpTo(bytes, 8);
  input.head.assign(bytes, bytes + (got.ok() ? got.value() : 0));
  while (input.head.size() >= 8) {
    got = input.file->ReadUpTo(bytes, 8);
    if (!got.ok() || got.value() != 8) {
      return;
    }
    input.head.insert(input.head.end(), bytes, bytes + 8);
    const std::uint64_t length = LoadBig32(bytes);
    if (std::memcmp(bytes + 4, "IDAT", 4) == 0 || length > kChunkSizeLimit ||
        input.head.size() + length > kChunkCacheLimit) {
      return; // the pixels, or a chunk the decoder refuses by its limits
    }
    const std::size_t at = input.head.size();
    input.head.resize(at + static_cast<std::size_t>(length) + 4); // the data and the CRC
    got = input.file->ReadUpTo(input.head.data() + at, input.head.size() - at);
    if (!got.ok() || got.value() != input.head.size() - at) {
      input.head.resize(at + (got.ok() ? got.value() : 0));
      return;
    }
  }
}

} // namespace

Result<Picture> PngDecode(std::span<const std::uint8_t> bytes, const PictureOptions &options,
                          Failure *failure) {
  if (!PngSignature(bytes)) {
    return Refuse<Picture>(failure, Status::Format, "not a PNG file");
  }
  Context ctx = NewDecoder();
  if (!ctx) {
    return Refuse<Picture>(failure, Status::Memory, "");
  }
  if (const int error = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); error != 0) {
    return Refuse<Picture>(failure, Status::Format, DecodeReason(error));
  }
  return Decode(ctx.get(), bytes.size(), bytes, options, failure);
}

Result<Picture> PngDecodeFile(const platform::File &file, std::uint64_t size,
                              const PictureOptions &options, Failure *failure) {
  FileInput input{{}, 0, &file};
  ReadHead(input);
  if (!PngSignature(input.head)) {
    return Refuse<Picture>(failure, Status::Format, "not a PNG file");
  }
  Context ctx = NewDecoder();
  if (!ctx) {
    return Refuse<Picture>(failure, Status::Memory, "");
  }
  if (const int error = spng_set_png_stream(ctx.get(), ReadInput, &input); error != 0) {
    return Refuse<Picture>(failure, Status::Format, DecodeReason(error));
  }
  return Decode(ctx.get(), size, input.head, options, failure);
}

#endif

} // namespace vantorell
