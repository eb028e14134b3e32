// The PNG encoder: 8-bit RGB or RGBA through libspng, streamed to its writer.
#include "image/png_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#ifdef VANTORELL_HAVE_PNG
#include "image/png_spng.hpp"
#endif

namespace vantorell {

#ifndef VANTORELL_HAVE_PNG

Result<std::vector<std::uint8_t>> PngEncode(const Picture &, Failure *failure) {
  return SetFailure(failure, Status::Format, {}, kNoPngReason);
}

Status PngEncodeTo(const Picture &, const std::function<Status(std::span<const std::uint8_t>)> &,
                   Failure *failure) {
  return SetFailure(failure, Status::Format, {}, kNoPngReason);
}

#else

using png::Context;
using png::Refuse;

namespace {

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

// Returns true when `chunks` is a run of whole chunks (length, type, data, CRC).
bool WellFormedChunks(std::span<const std::uint8_t> chunks) noexcept {
  std::size_t at = 0;
  while (at < chunks.size()) {
    if (chunks.size() - at < 12) {
      return false;
    }
    const std::uint64_t length = png::LoadBig32(&chunks[at]);
    if (length > chunks.size() - at - 12) {
      return false;
    }
    at += static_cast<std::size_t>(length) + 12;
  }
  return true;
}

} // namespace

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
