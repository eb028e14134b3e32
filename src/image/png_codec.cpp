#include "image/png_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#ifdef VANTORELL_HAVE_PNG
#include <spng.h>
#endif

#include "platform/memory.hpp"

namespace vantorell {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

template <class T> Result<T> Refuse(Failure *failure, Status status, std::string reason) {
  return SetFailure(failure, status, {}, std::move(reason));
}

[[maybe_unused]] bool PngSignature(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kSignature.size() &&
         std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

} // namespace

#ifndef VANTORELL_HAVE_PNG

bool PngSupported() noexcept {
  return false;
}

Result<Picture> PngDecode(std::span<const std::uint8_t>, const PictureOptions &, Failure *failure) {
  return Refuse<Picture>(failure, Status::Format, "PNG is not supported in this build");
}

Result<std::vector<std::uint8_t>> PngEncode(const Picture &, Failure *failure) {
  return Refuse<std::vector<std::uint8_t>>(failure, Status::Format,
                                           "PNG is not supported in this build");
}

Status PngEncodeTo(const Picture &, const std::function<Status(std::span<const std::uint8_t>)> &,
                   Failure *failure) {
  return Refuse<int>(failure, Status::Format, "PNG is not supported in this build").status();
}

#else

namespace {

// Chunks beside the pixels that libspng keeps in memory (text, ICC profiles)
// are capped, so a small hostile file cannot ask for much memory.
constexpr std::size_t kChunkSizeLimit = std::size_t{64} << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t{128} << 20;
constexpr int kChunkCountLimit = 4096;

// Deflate cannot expand data more than 1032 to 1 (two bits for 258 bytes); a
// file far shorter than its rows need is refused before the pixels' buffer is
// allocated. The margin covers the zlib and chunk framing.
constexpr std::uint64_t kMaxInflateRatio = 1100;

// Pictures are written with zlib's fastest level and the Sub filter: on a
// 12-megapixel photo-like image that is twice as fast as the adaptive filters
// for a file about a seventh larger. Cipher images are noise, which deflate
// cannot shrink: they are stored, ten times faster than level 1.
constexpr int kCompressionLevel = 1;
constexpr double kStoredEntropy = 7.8; // bits a byte: deflate would save under 3%

// Returns true when the Sub-filtered bytes of up to 64 rows spread over the
// image carry less than kStoredEntropy bits each.
bool LooksCompressible(const PixelBuffer &pixels) {
  std::array<std::uint64_t, 256> counts{};
  const std::size_t stride = std::size_t{pixels.width()} * 3;
  const std::uint32_t rows = std::min<std::uint32_t>(pixels.height(), 64);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint8_t *row = pixels.data() + std::uint64_t{i} * pixels.height() / rows * stride;
    for (std::size_t b = 0; b < stride; ++b) {
      ++counts[static_cast<std::uint8_t>(row[b] - (b >= 3 ? row[b - 3] : 0))];
    }
  }
  const double total = static_cast<double>(stride * rows);
  double entropy = 0;
  for (const std::uint64_t count : counts) {
    if (count != 0) {
      const double p = static_cast<double>(count) / total;
      entropy -= p * std::log2(p);
    }
  }
  return entropy < kStoredEntropy;
}

// Signature, then IHDR (length, type, 13 data bytes, CRC): the kept chunks go
// right after it, where every one of them is allowed.
constexpr std::size_t kIhdrEnd = 8 + 4 + 4 + 13 + 4;

struct ContextDeleter {
  void operator()(spng_ctx *ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

std::uint32_t LoadBig32(const std::uint8_t *p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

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
  std::size_t at = kSignature.size();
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

// Returns true when `chunks` is a run of whole chunks (length, type, data, CRC).
bool WellFormedChunks(std::span<const std::uint8_t> chunks) noexcept {
  std::size_t at = 0;
  while (at < chunks.size()) {
    if (chunks.size() - at < 12) {
      return false;
    }
    const std::uint64_t length = LoadBig32(&chunks[at]);
    if (length > chunks.size() - at - 12) {
      return false;
    }
    at += static_cast<std::size_t>(length) + 12;
  }
  return true;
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

// Opens a decoder over `bytes` with the limits on, and reads the header.
int OpenDecoder(std::span<const std::uint8_t> bytes, Context &ctx, spng_ihdr &ihdr) {
  ctx.reset(spng_ctx_new(0));
  if (!ctx) {
    return SPNG_EMEM;
  }
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
  spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, kChunkCountLimit);
  int error = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  return error == 0 ? spng_get_ihdr(ctx.get(), &ihdr) : error;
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
bool TooShortForRows(std::span<const std::uint8_t> bytes, const spng_ihdr &ihdr) {
  static constexpr std::uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4;
  const std::uint64_t row_bytes =
      1 + (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
  return std::uint64_t{bytes.size()} * kMaxInflateRatio < row_bytes * ihdr.height;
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

Result<Picture> PngDecode(std::span<const std::uint8_t> bytes, const PictureOptions &options,
                          Failure *failure) {
  if (!PngSignature(bytes)) {
    return Refuse<Picture>(failure, Status::Format, "not a PNG file");
  }
  Context ctx;
  spng_ihdr ihdr{};
  int error = OpenDecoder(bytes, ctx, ihdr);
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
  if (error = FindAlpha(ctx.get(), ihdr, alpha); error != 0) {
    return Refuse<Picture>(failure, Status::Format, DecodeReason(error));
  }
  if (alpha && options.alpha == AlphaChoice::Refuse) {
    return Refuse<Picture>(failure, Status::Format, AlphaRefusal("has an alpha channel"));
  }
  if (TooShortForRows(bytes, ihdr)) {
    return Refuse<Picture>(failure, Status::Format, "truncated PNG");
  }
  auto buffer = PixelBuffer::Allocate(ihdr.width, ihdr.height);
  if (!buffer.ok()) {
    return Refuse<Picture>(failure, buffer.status(), "");
  }
  Picture picture{ImageKind::Png, std::move(buffer).value()};
  error = alpha && options.alpha == AlphaChoice::Keep ? DecodeKeepingAlpha(ctx.get(), picture)
                                                      : DecodeColour(ctx.get(), picture);
  if (error == 0) {
    error = spng_decode_chunks(ctx.get()); // the chunks after the pixels, to IEND
  }
  if (error != 0) {
    return Refuse<Picture>(failure, error == SPNG_EMEM ? Status::Memory : Status::Format,
                           DecodeReason(error));
  }
  picture.png_chunks = KeptChunks(bytes, ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                             ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
  return picture;
}

namespace {

// Hands the encoder's bytes on, with the kept chunks put in right after IHDR.
struct StreamState {
  const std::function<Status(std::span<const std::uint8_t>)> *write;
  std::span<const std::uint8_t> kept;
  std::size_t passed = 0; // bytes of the encoder's handed on
  Status status = Status::Ok;
};

int PassOn(spng_ctx *, void *user, void *data, std::size_t length) {
  auto &state = *static_cast<StreamState *>(user);
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t *>(data), length);
  while (!bytes.empty() && state.status == Status::Ok) {
    const bool before = state.passed < kIhdrEnd;
    const std::size_t take =
        before ? std::min(bytes.size(), kIhdrEnd - state.passed) : bytes.size();
    state.status = (*state.write)(bytes.first(take));
    state.passed += take;
    bytes = bytes.subspan(take);
    if (before && state.passed == kIhdrEnd && state.status == Status::Ok && !state.kept.empty()) {
      state.status = (*state.write)(state.kept);
    }
  }
  return state.status == Status::Ok ? 0 : SPNG_IO_ERROR;
}

} // namespace

namespace {

// Sets the encoder up for 8-bit RGB, or RGBA, of the picture's size.
int SetUpEncoder(spng_ctx *ctx, const Picture &picture, StreamState &state) {
  spng_ihdr ihdr{};
  ihdr.width = picture.pixels.width();
  ihdr.height = picture.pixels.height();
  ihdr.bit_depth = 8;
  ihdr.color_type =
      picture.alpha.empty() ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool compress = LooksCompressible(picture.pixels);
  int error = spng_set_png_stream(ctx, PassOn, &state);
  if (error == 0) {
    error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, compress ? kCompressionLevel : 0);
  }
  if (error == 0) {
    error = spng_set_option(ctx, SPNG_FILTER_CHOICE,
                            compress ? SPNG_FILTER_CHOICE_SUB : SPNG_FILTER_CHOICE_NONE);
  }
  return error == 0 ? spng_set_ihdr(ctx, &ihdr) : error;
}

// RGBA rows, interleaved one at a time from the colour and the alpha plane.
int EncodeWithAlpha(spng_ctx *ctx, const Picture &picture) {
  const std::size_t width = picture.pixels.width();
  std::vector<std::uint8_t> row(width * 4);
  int error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (std::uint32_t y = 0; error == 0 && y < picture.pixels.height(); ++y) {
    const std::uint8_t *rgb = picture.pixels.data() + y * width * 3;
    const std::uint8_t *alpha = picture.alpha.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      std::memcpy(&row[x * 4], rgb + x * 3, 3);
      row[x * 4 + 3] = alpha[x];
    }
    error = spng_encode_row(ctx, row.data(), row.size());
  }
  return error == SPNG_EOI ? 0 : error;
}

} // namespace

Status PngEncodeTo(const Picture &picture,
                   const std::function<Status(std::span<const std::uint8_t>)> &write,
                   Failure *failure) {
  if (!WellFormedChunks(picture.png_chunks)) {
    return Refuse<int>(failure, Status::Argument, "the kept PNG chunks are not whole chunks")
        .status();
  }
  if (!picture.alpha.empty() && picture.alpha.size() != picture.pixels.pixel_count()) {
    return Refuse<int>(failure, Status::Argument, "the alpha plane does not fit the pixels")
        .status();
  }
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) {
    return Refuse<int>(failure, Status::Memory, "").status();
  }
  StreamState state{&write, picture.png_chunks};
  int error = SetUpEncoder(ctx.get(), picture, state);
  if (error == 0 && picture.alpha.empty()) {
    error = spng_encode_image(ctx.get(), picture.pixels.data(), picture.pixels.size_bytes(),
                              SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  } else if (error == 0) {
    error = EncodeWithAlpha(ctx.get(), picture);
  }
  if (state.status != Status::Ok) {
    return state.status; // the writer's failure, with its own reason
  }
  if (error != 0) {
    const Status status = error == SPNG_EMEM ? Status::Memory : Status::Argument;
    return Refuse<int>(failure, status, std::string("cannot encode PNG: ") + spng_strerror(error))
        .status();
  }
  return Status::Ok;
}

Result<std::vector<std::uint8_t>> PngEncode(const Picture &picture, Failure *failure) {
  std::vector<std::uint8_t> out;
  bool out_of_memory = false;
  const Status status = PngEncodeTo(
      picture,
      [&](std::span<const std::uint8_t> bytes) {
        // The encoder is C: no exception may pass through it.
        try {
          out.insert(out.end(), bytes.begin(), bytes.end());
          return Status::Ok;
        } catch (const std::bad_alloc &) {
          out_of_memory = true;
          return Status::Memory;
        }
      },
      failure);
  if (out_of_memory) {
    return Refuse<std::vector<std::uint8_t>>(failure, Status::Memory, "");
  }
  if (status != Status::Ok) {
    return status;
  }
  return out;
}

#endif

} // namespace vantorell
