#include "png.hpp"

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

#include "image/bmp_file.hpp"

namespace vantorell::cli {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

template <class T> Result<T> Refuse(Failure *failure, Status status, std::string reason) {
  return SetFailure(failure, status, {}, std::move(reason));
}

} // namespace

bool PngSignature(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kSignature.size() &&
         std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

#ifndef VANTORELL_HAVE_PNG

bool PngSupported() noexcept {
  return false;
}

Result<PngImage> PngDecode(std::span<const std::uint8_t>, Failure *failure, std::uint64_t) {
  return Refuse<PngImage>(failure, Status::Format, "PNG is not supported in this build");
}

Result<std::vector<std::uint8_t>> PngEncode(const PngImage &, Failure *failure) {
  return Refuse<std::vector<std::uint8_t>>(failure, Status::Format,
                                           "PNG is not supported in this build");
}

Status PngEncodeTo(const PngImage &, const std::function<Status(std::span<const std::uint8_t>)> &,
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

} // namespace

bool PngSupported() noexcept {
  return true;
}

Result<PngImage> PngDecode(std::span<const std::uint8_t> bytes, Failure *failure,
                           std::uint64_t max_pixels) {
  if (!PngSignature(bytes)) {
    return Refuse<PngImage>(failure, Status::Format, "not a PNG file");
  }
  Context ctx(spng_ctx_new(0));
  if (!ctx) {
    return Refuse<PngImage>(failure, Status::Memory, "");
  }
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
  spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, kChunkCountLimit);
  int error = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  if (error == 0) {
    error = spng_get_ihdr(ctx.get(), &ihdr);
  }
  if (error != 0) {
    return Refuse<PngImage>(failure, Status::Format, DecodeReason(error));
  }
  const std::uint64_t pixels = std::uint64_t{ihdr.width} * ihdr.height;
  if (pixels > kMaxPixels) {
    return Refuse<PngImage>(failure, Status::TooLarge,
                            std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                                " pixels; at most " + std::to_string(kMaxPixels) + " are read");
  }
  FileOptions budget;
  budget.max_pixels = max_pixels;
  if (const std::string fault = PixelBudgetFault(ihdr.width, ihdr.height, budget); !fault.empty()) {
    return Refuse<PngImage>(failure, Status::TooLarge, fault);
  }
  if (ihdr.bit_depth == 16) {
    return Refuse<PngImage>(failure, Status::Format, "16 bits per sample; only 8-bit PNG is read");
  }
  const char *const kAlpha = "has an alpha channel; only RGB is read";
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    return Refuse<PngImage>(failure, Status::Format, kAlpha);
  }
  // tRNS makes palette entries, or one grey or RGB value, transparent.
  spng_trns trns{};
  error = spng_get_trns(ctx.get(), &trns);
  if (error == 0) {
    const bool opaque = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED &&
                        std::all_of(trns.type3_alpha, trns.type3_alpha + trns.n_type3_entries,
                                    [](std::uint8_t a) { return a == 255; });
    if (!opaque) {
      return Refuse<PngImage>(failure, Status::Format, kAlpha);
    }
  } else if (error != SPNG_ECHUNKAVAIL) {
    return Refuse<PngImage>(failure, Status::Format, DecodeReason(error));
  }
  // Each stored row is a filter byte and the packed samples (interlacing only
  // adds to that).
  const std::uint64_t channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 1;
  const std::uint64_t row_bytes =
      1 + (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
  if (std::uint64_t{bytes.size()} * kMaxInflateRatio < row_bytes * ihdr.height) {
    return Refuse<PngImage>(failure, Status::Format, "truncated PNG");
  }
  auto buffer = PixelBuffer::Allocate(ihdr.width, ihdr.height);
  if (!buffer.ok()) {
    return Refuse<PngImage>(failure, buffer.status(), "");
  }
  std::size_t size = 0;
  error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size);
  if (error == 0 && size != buffer->size_bytes()) {
    error = SPNG_EINTERNAL;
  }
  if (error == 0) {
    error = spng_decode_image(ctx.get(), buffer->data(), size, SPNG_FMT_RGB8, 0);
  }
  if (error == 0) {
    error = spng_decode_chunks(ctx.get()); // the chunks after the pixels, to IEND
  }
  if (error != 0) {
    return Refuse<PngImage>(failure, error == SPNG_EMEM ? Status::Memory : Status::Format,
                            DecodeReason(error));
  }
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE;
  try {
    return PngImage{std::move(buffer.value()), KeptChunks(bytes, grey)};
  } catch (const std::bad_alloc &) {
    return Refuse<PngImage>(failure, Status::Memory, "");
  }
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

Status PngEncodeTo(const PngImage &image,
                   const std::function<Status(std::span<const std::uint8_t>)> &write,
                   Failure *failure) {
  if (!WellFormedChunks(image.kept_chunks)) {
    return Refuse<int>(failure, Status::Argument, "the kept PNG chunks are not whole chunks")
        .status();
  }
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) {
    return Refuse<int>(failure, Status::Memory, "").status();
  }
  spng_ihdr ihdr{};
  ihdr.width = image.pixels.width();
  ihdr.height = image.pixels.height();
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  const bool compress = LooksCompressible(image.pixels);
  StreamState state{&write, image.kept_chunks};
  int error = spng_set_png_stream(ctx.get(), PassOn, &state);
  if (error == 0) {
    error =
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, compress ? kCompressionLevel : 0);
  }
  if (error == 0) {
    error = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE,
                            compress ? SPNG_FILTER_CHOICE_SUB : SPNG_FILTER_CHOICE_NONE);
  }
  if (error == 0) {
    error = spng_set_ihdr(ctx.get(), &ihdr);
  }
  if (error == 0) {
    error = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size_bytes(),
                              SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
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

Result<std::vector<std::uint8_t>> PngEncode(const PngImage &image, Failure *failure) {
  std::vector<std::uint8_t> out;
  bool out_of_memory = false;
  const Status status = PngEncodeTo(
      image,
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

} // namespace vantorell::cli
