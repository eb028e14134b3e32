// The C functions that vantorell.mjs calls. JavaScript sees plain integers and
// pointers into the module's memory: each call leaves its output in one
// module-wide buffer (the module runs one call at a time) and returns 0 or a
// result code, with the specific reason in vw_error().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantorell/api.h"

#include <emscripten.h>

namespace {

// The last call's output: a block the API handed out, or pixels made here.
struct Output {
  void *block = nullptr;
  std::size_t block_size = 0;
  std::vector<std::uint8_t> pixels;

  void Take(void *data, std::size_t size) {
    Release();
    block = data;
    block_size = size;
  }
  void Release() {
    vantorell_memory_free(block);
    block = nullptr;
    block_size = 0;
    std::vector<std::uint8_t>().swap(pixels);
  }
  [[nodiscard]] std::uint8_t *data() {
    return block != nullptr ? static_cast<std::uint8_t *>(block) : pixels.data();
  }
  [[nodiscard]] std::size_t size() const { return block != nullptr ? block_size : pixels.size(); }
};

Output g_output;
std::string g_error;
std::uint32_t g_width = 0;
std::uint32_t g_height = 0;
bool g_noise = false;

// Keeps the reason (the API's words, else the code's) and returns the code.
std::int32_t Fail(std::int32_t code, const char *reason) {
  g_error = reason != nullptr && *reason != '\0' ? reason : vantorell_status_text(code);
  return code;
}

std::int32_t FailWithLastError(std::int32_t code) {
  return Fail(code, vantorell_last_error());
}

// Parses the key line through the API, with its reason.
std::optional<vantorell_key> ParseKey(const char *text, std::size_t size) {
  vantorell_key key{};
  if (const std::int32_t code = vantorell_key_parse(text, size, &key); code != VANTORELL_OK) {
    FailWithLastError(code); // "the key text ...", as the CLI says it
    return std::nullopt;
  }
  return key;
}

// The options of a call on `threads` threads; 0 would mean every core, and
// this module runs on the threads it was given.
vantorell_options OptionsOn(std::uint32_t threads) {
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = std::max(1u, threads);
  return options;
}

// True when 4-byte or 3-byte pixels, top row first, look like noise.
bool LooksLikeNoise(const std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                    std::ptrdiff_t stride, std::uint32_t layout) {
  vantorell_measures measures;
  return vantorell_measure_pixels(pixels, width, height, stride, layout, &measures) ==
             VANTORELL_OK &&
         measures.looks_like_noise == 1;
}

// True when the picture in a file's bytes looks like noise.
bool FileLooksLikeNoise(const void *bytes, std::size_t size) {
  vantorell_image *image = nullptr;
  if (vantorell_image_load_memory(bytes, size, nullptr, &image) != VANTORELL_OK) {
    return false;
  }
  const bool noise =
      LooksLikeNoise(image->pixels, image->width, image->height, image->stride, image->layout);
  vantorell_image_free(image);
  return noise;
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

// Ciphers rows of 4-byte pixels, top row first, in place through the pixel
// API; the fourth byte of each pixel is left as it is.
std::int32_t CipherRgba(bool encrypt, std::uint8_t *rgba, std::uint32_t width, std::uint32_t height,
                        const vantorell_key &key, std::uint32_t threads) {
  vantorell_options options = OptionsOn(threads);
  options.progress = Report;
  const auto run = encrypt ? vantorell_encrypt_pixels : vantorell_decrypt_pixels;
  const std::int32_t code = run(&key, rgba, width, height, static_cast<std::ptrdiff_t>(width) * 4,
                                VANTORELL_RGBX | VANTORELL_TOP_DOWN, &options);
  return code == VANTORELL_OK ? 0 : FailWithLastError(code);
}

template <class Body> std::int32_t Caught(Body &&body) noexcept {
  try {
    g_noise = false;
    return body();
  } catch (...) {
    return Fail(VANTORELL_E_MEMORY, nullptr);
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
  g_output.Release();
}

// Checks a key; 0 when it can be used.
std::int32_t vw_check_key(const char *key, std::size_t key_size) {
  return Caught([&] { return ParseKey(key, key_size) ? 0 : VANTORELL_E_KEY; });
}

// A whole BMP file in, the CLI's bytes out: the header and everything behind
// the pixels pass unchanged, the rows are padded with zeros.
std::int32_t vw_transform_bmp(const std::uint8_t *bytes, std::size_t size, const char *key,
                              std::size_t key_size, std::int32_t encrypt, std::uint32_t threads,
                              std::int32_t check) {
  return Caught([&] {
    const auto parsed = ParseKey(key, key_size);
    if (!parsed) {
      return VANTORELL_E_KEY;
    }
    vantorell_options options = OptionsOn(threads);
    options.progress = Report;
    options.format = VANTORELL_FORMAT_BMP;
    const auto run = encrypt != 0 ? vantorell_encrypt_memory : vantorell_decrypt_memory;
    void *out = nullptr;
    std::size_t out_size = 0;
    if (const std::int32_t code = run(&*parsed, bytes, size, &options, &out, &out_size);
        code != VANTORELL_OK) {
      return FailWithLastError(code);
    }
    g_output.Take(out, out_size);
    // The page shows a wrong key's picture and warns, so noise is told
    // here rather than refused.
    g_noise = encrypt == 0 && check != 0 && FileLooksLikeNoise(out, out_size);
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
      return VANTORELL_E_KEY;
    }
    if (const std::int32_t status =
            CipherRgba(encrypt != 0, rgba, width, height, *parsed, threads)) {
      return status;
    }
    g_noise = encrypt == 0 && check != 0 &&
              LooksLikeNoise(rgba, width, height, static_cast<std::ptrdiff_t>(width) * 4,
                             VANTORELL_RGBX | VANTORELL_TOP_DOWN);
    return 0;
  });
}

// A BMP file's pixels as 4-byte pixels, top row first, alpha 255.
std::int32_t vw_decode_bmp(const std::uint8_t *bytes, std::size_t size) {
  return Caught([&] {
    vantorell_image *image = nullptr;
    if (const std::int32_t code = vantorell_image_load_memory(bytes, size, nullptr, &image);
        code != VANTORELL_OK) {
      return FailWithLastError(code);
    }
    std::vector<std::uint8_t> rgba(std::size_t{image->width} * image->height * 4, 255);
    std::uint8_t *out = rgba.data();
    for (std::uint32_t y = 0; y < image->height; ++y) {
      const std::uint8_t *in = image->pixels + static_cast<std::size_t>(image->stride) * y;
      for (std::uint32_t x = 0; x < image->width; ++x, in += 3, out += 4) {
        std::copy(in, in + 3, out);
      }
    }
    g_width = image->width;
    g_height = image->height;
    vantorell_image_free(image);
    g_output.Release();
    g_output.pixels = std::move(rgba);
    return 0;
  });
}

// A classic 24-bit BMP file of 4-byte pixels (the fourth dropped).
std::int32_t vw_encode_bmp(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height) {
  return Caught([&] {
    vantorell_image image{};
    image.width = width;
    image.height = height;
    image.stride = static_cast<std::ptrdiff_t>(width) * 4;
    image.layout = VANTORELL_RGBX | VANTORELL_TOP_DOWN;
    image.format = VANTORELL_FORMAT_BMP;
    image.pixels = const_cast<std::uint8_t *>(rgba); // only read
    void *out = nullptr;
    std::size_t out_size = 0;
    if (const std::int32_t code =
            vantorell_image_save_memory(&image, VANTORELL_FORMAT_BMP, nullptr, &out, &out_size);
        code != VANTORELL_OK) {
      return FailWithLastError(code);
    }
    g_output.Take(out, out_size);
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
      return VANTORELL_E_KEY;
    }
    const vantorell_options options = OptionsOn(threads);
    vantorell_analysis a;
    const std::int32_t status = vantorell_analyze_pixels(
        &*parsed, rgba, width, height, static_cast<std::ptrdiff_t>(width) * 4,
        VANTORELL_RGBX | VANTORELL_TOP_DOWN, &options, &a);
    if (status != VANTORELL_OK) {
      return FailWithLastError(status);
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
              vantorell_measure_pixels(image, width, height, stride, kLayout, &m);
          status != VANTORELL_OK) {
        return FailWithLastError(status);
      }
      for (const auto &channel : m.histogram) {
        histograms = std::copy(std::begin(channel), std::end(channel), histograms);
      }
      figures = std::copy(std::begin(m.chi_square), std::end(m.chi_square), figures);
    }
    vantorell_difference d;
    if (const std::int32_t status =
            vantorell_compare_pixels(before, after, width, height, stride, kLayout, &d);
        status != VANTORELL_OK) {
      return FailWithLastError(status);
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
    FailWithLastError(VANTORELL_E_KEY);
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
      return VANTORELL_E_KEY;
    }
    const vantorell_options options = OptionsOn(threads);
    if (const std::int32_t status = vantorell_plan_create(&*parsed, width, height, &options, &plan);
        status != VANTORELL_OK) {
      return FailWithLastError(status);
    }
    return 0;
  });
  return plan;
}

std::int32_t vw_plan_run(const vantorell_plan *plan, std::uint8_t *rgba, std::uint32_t width,
                         std::int32_t encrypt, std::uint32_t threads) {
  return Caught([&] {
    const vantorell_options options = OptionsOn(threads);
    const auto run = encrypt != 0 ? vantorell_plan_encrypt_pixels : vantorell_plan_decrypt_pixels;
    const std::int32_t status = run(plan, rgba, static_cast<std::ptrdiff_t>(width) * 4,
                                    VANTORELL_RGBX | VANTORELL_TOP_DOWN, &options);
    return status == VANTORELL_OK ? 0 : FailWithLastError(status);
  });
}

void vw_plan_free(vantorell_plan *plan) {
  vantorell_plan_free(plan);
}

} // extern "C"
