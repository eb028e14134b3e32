// The API's diagnostics: a picture's measures, the difference of two, and
// the analysis of a key's cipher image, which every host prints.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "api/api_internal.hpp"
#include "diagnostics/analysis.hpp"
#include "diagnostics/chi_square.hpp"
#include "diagnostics/noise.hpp"
#include "image/pixel_buffer.hpp"
#include "platform/parallel.hpp"

namespace vantorell::api {

namespace {

// Copies a checked picture into a buffer of top-down RGB pixels.
Result<PixelBuffer> CopyIn(const CallerPicture &picture) {
  auto buffer = PixelBuffer::Allocate(picture.width, picture.height);
  if (!buffer.ok()) {
    return buffer.status();
  }
  std::uint8_t *out = buffer->data();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Bottom-up pictures are read from their last row: with a height of 4, output row 0 comes from
    // stored row 3. The output is thus top-down for both orders.
    const std::uint32_t row = picture.top_down ? y : picture.height - 1 - y;
    // The row is widened before it is multiplied, as row 40000 with a stride of 120000 gives
    // 4800000000, more than 32 bits hold. Starting afresh from the stride for each row also skips
    // the padding.
    const std::uint8_t *in = picture.pixels + std::size_t{row} * picture.stride;
    // Input and output advance by different steps, so in a 4-byte layout the fourth byte is passed
    // over.
    for (std::uint32_t x = 0; x < picture.width; ++x, in += picture.pixel_bytes, out += 3) {
      // Red and blue trade places for a BGR picture: the bytes 10, 20, 30 come out as 30, 20, 10.
      // Green is in the middle either way.
      out[0] = in[picture.bgr ? 2 : 0];
      out[1] = in[1];
      out[2] = in[picture.bgr ? 0 : 2];
    }
  }
  return buffer;
}

// Checks and copies a caller's picture; only read, whatever the pointer says.
Result<PixelBuffer> ReadPicture(const std::uint8_t *pixels, std::uint32_t width,
                                std::uint32_t height, std::ptrdiff_t stride, std::uint32_t layout,
                                const Settings &settings, Failure &failure) {
  CallerPicture picture{};
  // Check() takes the pointer that the cipher writes through; nothing is written here.
  if (const Status status = Check(const_cast<std::uint8_t *>(pixels), width, height, stride, layout,
                                  settings, picture, failure);
      status != Status::Ok) {
    return status;
  }
  // CopyIn returns a bare status, so the words for the caller are added here.
  auto buffer = CopyIn(picture);
  if (!buffer.ok()) {
    return Refuse(failure, buffer.status(), "no memory for a copy of the pixels");
  }
  return buffer;
}

// Fills the caller's struct from one top-down RGB picture. Histogram, chi-square and entropy are
// indexed by channel in the order red, green, blue.
void Measure(const PixelBuffer &pixels, vantorell_measures &out) noexcept {
  const ChannelHistograms histograms = ChannelHistogram(pixels);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t v = 0; v < 256; ++v) {
      out.histogram[c][v] = histograms[c][v];
    }
  }
  const auto chi = ChannelChiSquare(pixels);
  const auto entropy = ChannelEntropy(pixels);
  // This order is the first index of the correlation table that callers read, so changing it would
  // change the meaning of their results.
  constexpr Neighbour kDirections[] = {Neighbour::Horizontal, Neighbour::Vertical,
                                       Neighbour::Diagonal};
  for (std::size_t d = 0; d < 3; ++d) {
    const auto correlation = NeighbourCorrelation(pixels, kDirections[d]);
    for (std::size_t c = 0; c < 3; ++c) {
      // A correlation without a value becomes NaN, which callers must look for with isnan, as NaN
      // compares unequal even to itself.
      out.correlation[d][c] =
          correlation[c] ? *correlation[c] : std::numeric_limits<double>::quiet_NaN();
    }
  }
  for (std::size_t c = 0; c < 3; ++c) {
    out.chi_square[c] = chi[c];
    out.entropy[c] = entropy[c];
  }
  out.looks_like_noise = LooksLikeNoise(pixels) ? 1 : 0;
}

// Both callers hand in two pictures of one size: vantorell_compare_pixels reads both with the same
// width and height, and Analyze encrypts clones of a single picture.
void Compare(const PixelBuffer &a, const PixelBuffer &b, vantorell_difference &out) noexcept {
  const auto difference = ImageDifference(a, b);
  if (difference.ok()) {
    out.npcr = difference->npcr;
    out.uaci = difference->uaci;
    out.first_changed_pixel = difference->first_changed_pixel;
  }
}

// A copy of `plain` (with the red of `changed_pixel` raised by one, when
// given) encrypted with `key`.
Result<PixelBuffer> Encrypted(const PixelBuffer &plain, const CipherKey &key, unsigned threads,
                              std::optional<std::uint32_t> changed_pixel = std::nullopt) {
  // The cipher works in place, and Analyze needs the plain picture again for its later runs, so a
  // clone is encrypted.
  auto copy = plain.Clone();
  if (!copy.ok()) {
    return copy;
  }
  if (changed_pixel) {
    // The index counts pixels, and each takes three bytes with red first: pixel 5 has its red at
    // byte 15.
    std::uint8_t &red = copy->data()[std::size_t{*changed_pixel} * 3];
    // The cast wraps 255 to 0, so the changed picture differs from the plain one at any starting
    // value.
    red = static_cast<std::uint8_t>(red + 1);
  }
  PixelEncrypt(copy.value(), key, threads);
  return copy;
}

// Encrypts the picture five times: once as the baseline, three times with one pixel changed and
// once with one key bit changed, each variant being compared with the baseline. Variants are
// released one by one, so at most one is held beside the plain and baseline pictures. A failure
// midway leaves the results partly filled.
Status Analyze(const PixelBuffer &plain, const CipherKey &key, unsigned threads,
               vantorell_analysis &out, Failure &failure) {
  auto cipher = Encrypted(plain, key, threads);
  if (!cipher.ok()) {
    return Refuse(failure, cipher.status(), "no memory for the cipher image");
  }
  out.width = plain.width();
  out.height = plain.height();
  out.chi_square_critical = VANTORELL_CHI_SQUARE_CRITICAL;
  Measure(plain, out.plain);
  Measure(cipher.value(), out.cipher);
  for (std::size_t c = 0; c < 3; ++c) {
    // Passing means strictly below the critical value; a channel exactly on it fails.
    out.chi_square_pass[c] = out.cipher.chi_square[c] < VANTORELL_CHI_SQUARE_CRITICAL ? 1 : 0;
  }
  const std::uint32_t n = plain.pixel_count();
  // The first, middle and last pixel: for 9 pixels these are 0, 4 and 8, and for a single pixel
  // all three are 0. The subtraction is unsigned, so n must be at least 1.
  const std::uint32_t changed[] = {0, n / 2, n - 1};
  for (std::size_t k = 0; k < 3; ++k) {
    auto other = Encrypted(plain, key, threads, changed[k]);
    if (!other.ok()) {
      return Refuse(failure, other.status(), "no memory for a changed cipher image");
    }
    Compare(cipher.value(), other.value(), out.changes[k]);
  }
  CipherKey flipped = key;
  // Flips the lowest bit of the seed, so 6 becomes 7. A seed of 1 would become 0, which
  // ToCipherKey refuses as a key, so there the next bit is flipped and 1 becomes 3.
  flipped.keystream_seed ^= flipped.keystream_seed == 1 ? 2u : 1u;
  auto other = Encrypted(plain, flipped, threads);
  if (!other.ok()) {
    return Refuse(failure, other.status(), "no memory for a changed cipher image");
  }
  Compare(cipher.value(), other.value(), out.changes[VANTORELL_CHANGE_KEY_BIT]);
  return Status::Ok;
}

} // namespace

} // namespace vantorell::api

using vantorell::Failure;
using vantorell::Status;
using vantorell::api::Guarded;
using vantorell::api::ReadPicture;
using vantorell::api::Refuse;
using vantorell::api::Settings;

extern "C" {

// The result pointer is checked before the pixels are copied, so a NULL costs no allocation. This
// call takes no options, so the picture is checked against default settings.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_measure_pixels(const uint8_t *pixels,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 vantorell_measures *measures) {
  return Guarded([&](Failure &failure) {
    if (measures == nullptr) {
      return Refuse(failure, Status::Argument, "the measures are NULL");
    }
    auto picture = ReadPicture(pixels, width, height, stride, layout, Settings{}, failure);
    if (!picture.ok()) {
      return picture.status();
    }
    vantorell::api::Measure(picture.value(), *measures);
    return Status::Ok;
  });
}

// One size, stride and layout describe both pictures, and both copies are held at once. When both
// are bad, the reason given is the first one's.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_compare_pixels(const uint8_t *a, const uint8_t *b,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 vantorell_difference *difference) {
  return Guarded([&](Failure &failure) {
    if (difference == nullptr) {
      return Refuse(failure, Status::Argument, "the difference is NULL");
    }
    auto first = ReadPicture(a, width, height, stride, layout, Settings{}, failure);
    if (!first.ok()) {
      return first.status();
    }
    auto second = ReadPicture(b, width, height, stride, layout, Settings{}, failure);
    if (!second.ok()) {
      return second.status();
    }
    vantorell::api::Compare(first.value(), second.value(), *difference);
    return Status::Ok;
  });
}

// Options and key are settled before the picture is copied, so a bad key is refused cheaply. The
// options' thread count serves each encryption of the analysis, and their settings also govern the
// check of the picture.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_analyze_pixels(const vantorell_key *key,
                                                                 const uint8_t *pixels,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 const vantorell_options *options,
                                                                 vantorell_analysis *analysis) {
  return Guarded([&](Failure &failure) {
    Settings settings;
    vantorell::CipherKey cipher_key;
    if (const Status status =
            vantorell::api::ReadOptionsAndKey(options, key, settings, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    if (analysis == nullptr) {
      return Refuse(failure, Status::Argument, "the analysis is NULL");
    }
    auto picture = ReadPicture(pixels, width, height, stride, layout, settings, failure);
    if (!picture.ok()) {
      return picture.status();
    }
    return vantorell::api::Analyze(picture.value(), cipher_key, settings.threads, *analysis,
                                   failure);
  });
}

} // extern "C"
