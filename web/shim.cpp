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

std::int32_t Fail(Status status, std::string reason) {
  g_error = reason.empty() ? StatusMessage(status) : std::move(reason);
  return StatusCode(status);
}

// Parses the key line through the API, with its reason.
std::optional<vantorell_key> ParseKey(const char *text, std::size_t size) {
  vantorell_key key{};
  if (vantorell_key_parse(text, size, &key) != VANTORELL_OK) {
    Fail(Status::Key, vantorell_last_error()); // "the key text ...", as the CLI says it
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

template <class Body> std::int32_t Caught(Body &&body) noexcept {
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
  return Caught([&] { return ParseKey(key, key_size) ? 0 : StatusCode(Status::Key); });
}

// A whole BMP file in, the CLI's bytes out: the header and everything behind
// the pixels pass unchanged, the rows are padded with zeros.
std::int32_t vw_transform_bmp(const std::uint8_t *bytes, std::size_t size, const char *key,
                              std::size_t key_size, std::int32_t encrypt, std::uint32_t threads,
                              std::int32_t check) {
  return Caught([&] {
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
  return Caught([&] {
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
  return Caught([&] {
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
  return Caught([&] {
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
// pixel 0, N/2 and N-1 raised by one and for the seed's lowest bit flipped;
// then the chi-square cut-off.
std::int32_t vw_analyze(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height,
                        const char *key, std::size_t key_size, std::uint32_t threads, double *out) {
  return Caught([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return StatusCode(Status::Key);
    }
    vantorell_options options = VANTORELL_OPTIONS_INIT;
    options.threads = std::max(1u, threads);
    vantorell_analysis a;
    const std::int32_t status = vantorell_analyze_pixels(
        &*parsed, rgba, width, height, static_cast<std::ptrdiff_t>(width) * 4,
        VANTORELL_RGBX | VANTORELL_TOP_DOWN, &options, &a);
    if (status != VANTORELL_OK) {
      return Fail(static_cast<Status>(status), vantorell_last_error());
    }
    for (const vantorell_measures *m : {&a.plain, &a.cipher}) {
      out = std::copy(std::begin(m->chi_square), std::end(m->chi_square), out);
      out = std::copy(std::begin(m->entropy), std::end(m->entropy), out);
      for (const auto &direction : m->correlation) {
        out = std::copy(std::begin(direction), std::end(direction), out);
      }
    }
    for (const std::int32_t pass : a.chi_square_pass) {
      *out++ = pass;
    }
    for (const vantorell_difference &d : a.changes) {
      *out++ = d.npcr;
      *out++ = d.uaci;
    }
    *out++ = a.chi_square_critical;
    return 0;
  });
}

// What the cipher did to an image: each channel's histogram before and after
// (2 x 3 x 256 counts into `histograms`), and into `figures` the chi-square
// of each channel before and after, then NPCR and UACI between the two, then
// the chi-square cut-off.
std::int32_t vw_compare(const std::uint8_t *before, const std::uint8_t *after, std::uint32_t width,
                        std::uint32_t height, std::uint32_t *histograms, double *figures) {
  return Caught([&] {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * 4;
    constexpr std::uint32_t kLayout = VANTORELL_RGBX | VANTORELL_TOP_DOWN;
    for (const std::uint8_t *image : {before, after}) {
      vantorell_measures m;
      if (const std::int32_t status =
              vantorell_measure_pixels(image, width, height, stride, kLayout, &m)) {
        return Fail(static_cast<Status>(status), vantorell_last_error());
      }
      for (const auto &channel : m.histogram) {
        histograms = std::copy(std::begin(channel), std::end(channel), histograms);
      }
      figures = std::copy(std::begin(m.chi_square), std::end(m.chi_square), figures);
    }
    vantorell_difference d;
    if (const std::int32_t status =
            vantorell_compare_pixels(before, after, width, height, stride, kLayout, &d)) {
      return Fail(static_cast<Status>(status), vantorell_last_error());
    }
    *figures++ = d.npcr;
    *figures++ = d.uaci;
    *figures++ = VANTORELL_CHI_SQUARE_CRITICAL;
    return 0;
  });
}

// A new key line, from the library's generator, or NULL with the reason in
// vw_error(). Valid until the next call.
const char *vw_generate_key() {
  static char line[16];
  vantorell_key key{};
  if (vantorell_key_generate(&key) != VANTORELL_OK ||
      vantorell_key_format(&key, line) != VANTORELL_OK) {
    Fail(Status::Key, vantorell_last_error());
    return nullptr;
  }
  return line;
}

// Plans for canvas frames (4 bytes a pixel, top row first): made once for a
// size, then run on each frame in place. Returns the plan, or 0 with the
// reason in vw_error().
vantorell_plan *vw_plan_create(const char *key, std::size_t key_size, std::uint32_t width,
                               std::uint32_t height, std::uint32_t threads) {
  vantorell_plan *plan = nullptr;
  (void)Caught([&] {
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
  return Caught([&] {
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
