// The C functions that vantorell.mjs calls. JavaScript sees plain integers and
// pointers into the module's memory: each call leaves its output in one
// module-wide buffer (the module runs one call at a time) and returns 0 or a
// result code, with the specific reason in vw_error().
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "diagnostics/analysis.hpp"
#include "diagnostics/chi_square.hpp"
#include "diagnostics/noise.hpp"
#include "image/bmp_format.hpp"
#include "vantorell/api.h"

#include <emscripten.h>

namespace {

using namespace vantorell;

std::vector<std::uint8_t> g_output;
std::string g_error;
std::uint32_t g_width = 0;
std::uint32_t g_height = 0;
bool g_noise = false;

// The 5% critical value of chi-square with 255 degrees of freedom, as analyze prints it.
constexpr double kChiSquareCritical = 293.25;

std::int32_t Fail(Status status, std::string reason) {
  g_error = reason.empty() ? StatusMessage(status) : std::move(reason);
  return StatusCode(status);
}

// Parses the key line through the API, with its reason.
std::optional<vantorell_key> ParseKey(const char *text, std::size_t size) {
  vantorell_key key{};
  if (vantorell_key_parse(text, size, &key) != VANTORELL_OK) {
    Fail(Status::Key, std::string("key: ") + vantorell_last_error());
    return std::nullopt;
  }
  return key;
}

// Copies 4-byte pixels (red, green, blue, ignored) into a pixel buffer.
Result<PixelBuffer> FromRgba(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height) {
  auto pixels = PixelBuffer::Allocate(width, height);
  if (!pixels.ok()) {
    return pixels.status();
  }
  std::uint8_t *out = pixels->data();
  for (std::uint32_t j = 0; j < pixels->pixel_count(); ++j, rgba += 4, out += 3) {
    out[0] = rgba[0];
    out[1] = rgba[1];
    out[2] = rgba[2];
  }
  return pixels;
}

// Writes the buffer's pixels over the first three bytes of each 4-byte pixel.
void IntoRgba(const PixelBuffer &pixels, std::uint8_t *rgba) {
  const std::uint8_t *in = pixels.data();
  for (std::uint32_t j = 0; j < pixels.pixel_count(); ++j, rgba += 4, in += 3) {
    rgba[0] = in[0];
    rgba[1] = in[1];
    rgba[2] = in[2];
  }
}

// Hands the cipher's progress to the module's vwProgress(done, total), if set:
// the worker posts it to the page while the call runs. What it throws is kept
// in vwRaised and stops the call (1): an exception unwinding through the
// module's frames would skip their destructors and leak what they hold. It is
// not called again once it threw.
// clang-format off
EM_JS(int, vw_report, (double done, double total), {
  if (Module['vwRaised'] !== undefined) {
    return 1;
  }
  if (typeof Module['vwProgress'] == 'function') {
    try {
      Module['vwProgress'](done, total);
    } catch (error) {
      Module['vwRaised'] = {error};
      return 1;
    }
  }
  return 0;
});
// clang-format on

int Report(void *, std::uint64_t done, std::uint64_t total) {
  return vw_report(static_cast<double>(done), static_cast<double>(total));
}

// Ciphers rows of `bytes_per_pixel`-byte pixels, top row first, in place
// through the pixel API; the fourth byte of a 4-byte pixel is left as it is.
std::int32_t Cipher(bool encrypt, std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                    std::uint32_t layout, const vantorell_key &key, std::uint32_t threads) {
  const std::ptrdiff_t stride =
      static_cast<std::ptrdiff_t>(width) * (layout == VANTORELL_RGBX ? 4 : 3);
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  // 0 would mean every core: this module runs on the threads it was given.
  options.threads = std::max(1u, threads);
  options.progress = Report;
  const auto run = encrypt ? vantorell_encrypt_pixels : vantorell_decrypt_pixels;
  const std::int32_t status =
      run(&key, pixels, width, height, stride, layout | VANTORELL_TOP_DOWN, &options);
  if (status != VANTORELL_OK) {
    return Fail(static_cast<Status>(status), vantorell_last_error());
  }
  return 0;
}

std::int32_t Cipher(bool encrypt, PixelBuffer &pixels, const vantorell_key &key,
                    std::uint32_t threads) {
  return Cipher(encrypt, pixels.data(), pixels.width(), pixels.height(), VANTORELL_RGB, key,
                threads);
}

template <class Body> std::int32_t Guarded(Body &&body) noexcept {
  try {
    g_noise = false;
    return body();
  } catch (...) {
    return Fail(Status::Memory, "");
  }
}

} // namespace

extern "C" {

const char *vw_error() {
  return g_error.c_str();
}
std::uint8_t *vw_output() {
  return g_output.data();
}
std::size_t vw_output_size() {
  return g_output.size();
}
std::uint32_t vw_width() {
  return g_width;
}
std::uint32_t vw_height() {
  return g_height;
}
// 1 when the last decryption looked like noise (checked only when asked).
std::int32_t vw_noise() {
  return g_noise ? 1 : 0;
}
void vw_release() {
  std::vector<std::uint8_t>().swap(g_output);
}

// Checks a key; 0 when it can be used.
std::int32_t vw_check_key(const char *key, std::size_t key_size) {
  return Guarded([&] { return ParseKey(key, key_size) ? 0 : StatusCode(Status::Key); });
}

// A whole BMP file in, the CLI's bytes out: the header and everything behind
// the pixels pass unchanged, the rows are padded with zeros.
std::int32_t vw_transform_bmp(const std::uint8_t *bytes, std::size_t size, const char *key,
                              std::size_t key_size, std::int32_t encrypt, std::uint32_t threads,
                              std::int32_t check) {
  return Guarded([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return StatusCode(Status::Key);
    }
    Failure failure;
    auto image = BmpDecode({bytes, size}, &failure);
    if (!image.ok()) {
      return Fail(image.status(), failure.reason);
    }
    if (const std::int32_t status = Cipher(encrypt != 0, image->pixels, *parsed, threads)) {
      return status;
    }
    g_noise = encrypt == 0 && check != 0 && LooksLikeNoise(image->pixels);
    auto out = BmpEncode(image->header, image->pixels, image->trailer);
    if (!out.ok()) {
      return Fail(out.status(), "");
    }
    g_output = std::move(out).value();
    g_width = image->pixels.width();
    g_height = image->pixels.height();
    return 0;
  });
}

// Canvas pixels, 4 bytes each, top row first, in place; the fourth byte is
// left as it is.
std::int32_t vw_transform_rgba(std::uint8_t *rgba, std::uint32_t width, std::uint32_t height,
                               const char *key, std::size_t key_size, std::int32_t encrypt,
                               std::uint32_t threads, std::int32_t check) {
  return Guarded([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return StatusCode(Status::Key);
    }
    if (const std::int32_t status =
            Cipher(encrypt != 0, rgba, width, height, VANTORELL_RGBX, *parsed, threads)) {
      return status;
    }
    if (encrypt == 0 && check != 0) {
      // The check reads 3-byte pixels: a copy, as large as the image, only when asked.
      auto pixels = FromRgba(rgba, width, height);
      g_noise = pixels.ok() && LooksLikeNoise(pixels.value());
    }
    return 0;
  });
}

// A BMP file's pixels as 4-byte pixels, top row first, alpha 255.
std::int32_t vw_decode_bmp(const std::uint8_t *bytes, std::size_t size) {
  return Guarded([&] {
    Failure failure;
    auto image = BmpDecode({bytes, size}, &failure);
    if (!image.ok()) {
      return Fail(image.status(), failure.reason);
    }
    const PixelBuffer &pixels = image->pixels;
    g_output.assign(std::size_t{pixels.pixel_count()} * 4, 255);
    IntoRgba(pixels, g_output.data());
    g_width = pixels.width();
    g_height = pixels.height();
    return 0;
  });
}

// A classic 24-bit BMP file of 4-byte pixels (the fourth dropped).
std::int32_t vw_encode_bmp(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height) {
  return Guarded([&] {
    auto pixels = FromRgba(rgba, width, height);
    if (!pixels.ok()) {
      return Fail(pixels.status(), "");
    }
    const auto header = BmpMakeHeader(width, height);
    auto out = BmpEncode(header, pixels.value());
    if (!out.ok()) {
      return Fail(out.status(), "");
    }
    g_output = std::move(out).value();
    return 0;
  });
}

// The figures of `vantorell analyze --json` for 4-byte pixels, into `out`:
// plain then cipher, each chi-square (3), entropy (3), correlation
// horizontal, vertical, diagonal (3 each, NaN where undefined); then the
// cipher's three chi-square passes (0 or 1); then NPCR and UACI for the red of
// pixel 0, N/2 and N-1 raised by one and for the seed's lowest bit flipped.
std::int32_t vw_analyze(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height,
                        const char *key, std::size_t key_size, std::uint32_t threads, double *out) {
  return Guarded([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return StatusCode(Status::Key);
    }
    auto plain = FromRgba(rgba, width, height);
    if (!plain.ok()) {
      return Fail(plain.status(), "");
    }
    auto encrypt = [&](const PixelBuffer &source,
                       const vantorell_key &with) -> Result<PixelBuffer> {
      auto copy = source.Clone();
      if (copy.ok() && Cipher(true, copy.value(), with, threads) != 0) {
        return Status::Memory;
      }
      return copy;
    };
    auto cipher = encrypt(plain.value(), *parsed);
    if (!cipher.ok()) {
      return Fail(cipher.status(), "");
    }
    double *at = out;
    auto put = [&at](double value) { *at++ = value; };
    for (const PixelBuffer *image : {&plain.value(), &cipher.value()}) {
      for (const double value : ChannelChiSquare(*image)) {
        put(value);
      }
      for (const double value : ChannelEntropy(*image)) {
        put(value);
      }
      for (const Neighbour direction :
           {Neighbour::Horizontal, Neighbour::Vertical, Neighbour::Diagonal}) {
        for (const auto &value : NeighbourCorrelation(*image, direction)) {
          put(value ? *value : std::numeric_limits<double>::quiet_NaN());
        }
      }
    }
    for (const double value : ChannelChiSquare(cipher.value())) {
      put(value < kChiSquareCritical ? 1 : 0);
    }
    const std::uint32_t n = plain->pixel_count();
    for (const std::uint32_t pixel : {0u, n / 2, n - 1}) {
      auto changed = plain->Clone();
      if (!changed.ok()) {
        return Fail(changed.status(), "");
      }
      std::uint8_t &red = changed->data()[std::size_t{pixel} * 3];
      red = static_cast<std::uint8_t>(red + 1);
      auto other = encrypt(changed.value(), *parsed);
      if (!other.ok()) {
        return Fail(other.status(), "");
      }
      const Difference d = ImageDifference(cipher.value(), other.value()).value();
      put(d.npcr);
      put(d.uaci);
    }
    vantorell_key flipped = *parsed;
    flipped.seed ^= flipped.seed == 1 ? 2u : 1u;
    auto other = encrypt(plain.value(), flipped);
    if (!other.ok()) {
      return Fail(other.status(), "");
    }
    const Difference d = ImageDifference(cipher.value(), other.value()).value();
    put(d.npcr);
    put(d.uaci);
    return 0;
  });
}

// What the cipher did to an image: each channel's histogram before and after
// (2 x 3 x 256 counts into `histograms`), and into `figures` the chi-square
// of each channel before and after, then NPCR and UACI between the two.
std::int32_t vw_compare(const std::uint8_t *before, const std::uint8_t *after, std::uint32_t width,
                        std::uint32_t height, std::uint32_t *histograms, double *figures) {
  return Guarded([&] {
    auto a = FromRgba(before, width, height);
    if (!a.ok()) {
      return Fail(a.status(), "");
    }
    auto b = FromRgba(after, width, height);
    if (!b.ok()) {
      return Fail(b.status(), "");
    }
    for (const PixelBuffer *image : {&a.value(), &b.value()}) {
      for (const auto &channel : ChannelHistogram(*image)) {
        histograms = std::copy(channel.begin(), channel.end(), histograms);
      }
      for (const double value : ChannelChiSquare(*image)) {
        *figures++ = value;
      }
    }
    const Difference d = ImageDifference(a.value(), b.value()).value();
    *figures++ = d.npcr;
    *figures++ = d.uaci;
    return 0;
  });
}

// Plans for canvas frames (4 bytes a pixel, top row first): made once for a
// size, then run on each frame in place. Returns the plan, or 0 with the
// reason in vw_error().
vantorell_plan *vw_plan_create(const char *key, std::size_t key_size, std::uint32_t width,
                               std::uint32_t height, std::uint32_t threads) {
  vantorell_plan *plan = nullptr;
  (void)Guarded([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return StatusCode(Status::Key);
    }
    vantorell_options options = VANTORELL_OPTIONS_INIT;
    options.threads = std::max(1u, threads);
    if (const std::int32_t status = vantorell_plan_create(&*parsed, width, height, &options, &plan);
        status != VANTORELL_OK) {
      return Fail(static_cast<Status>(status), vantorell_last_error());
    }
    return 0;
  });
  return plan;
}

std::int32_t vw_plan_run(const vantorell_plan *plan, std::uint8_t *rgba, std::uint32_t width,
                         std::int32_t encrypt, std::uint32_t threads) {
  return Guarded([&] {
    vantorell_options options = VANTORELL_OPTIONS_INIT;
    options.threads = std::max(1u, threads);
    const auto run = encrypt != 0 ? vantorell_plan_encrypt_pixels : vantorell_plan_decrypt_pixels;
    const std::int32_t status = run(plan, rgba, static_cast<std::ptrdiff_t>(width) * 4,
                                    VANTORELL_RGBX | VANTORELL_TOP_DOWN, &options);
    return status == VANTORELL_OK ? 0 : Fail(static_cast<Status>(status), vantorell_last_error());
  });
}

void vw_plan_free(vantorell_plan *plan) {
  vantorell_plan_free(plan);
}

} // extern "C"
