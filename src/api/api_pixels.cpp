// Pictures in memory. The cipher runs on top-down RGB pixels with no gaps, as
// a BMP file's pixels are held after reading; any other layout is brought to
// that form in place first and back after, so that every layout gives the
// picture the file route gives. Bytes between the pixels (row padding, the
// fourth byte) are kept aside meanwhile and put back.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/api_internal.hpp"
#include "image/pixel_buffer.hpp"
#include "platform/parallel.hpp"

namespace vantorell::api {

namespace {

constexpr std::uint32_t kOrderMask = 0x3u;
constexpr std::uint32_t kKnownLayout = kOrderMask | VANTORELL_TOP_DOWN;

} // namespace

Status CheckSize(std::uint32_t width, std::uint32_t height, const Settings &settings,
                 Failure &failure) {
  if (width == 0 || height == 0) {
    return Refuse(failure, Status::Argument,
                  std::to_string(width) + " x " + std::to_string(height) +
                      " pixels: none to cipher");
  }
  const std::uint64_t count = std::uint64_t{width} * height;
  const std::uint64_t limit = settings.max_pixels != 0 && settings.max_pixels < kMaxPixels
                                  ? settings.max_pixels
                                  : std::uint64_t{kMaxPixels};
  if (count > limit) {
    return Refuse(failure, Status::TooLarge,
                  std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
                      std::to_string(limit) + " are allowed");
  }
  return Status::Ok;
}

Status ProgressStart(const Settings &settings, std::uint64_t total, Failure &failure) {
  if (settings.progress != nullptr && settings.progress(settings.context, 0, total) != 0) {
    return Refuse(failure, Status::Cancelled, "cancelled before the pixels were written");
  }
  return Status::Ok;
}

void ProgressEnd(const Settings &settings, std::uint64_t total) {
  if (settings.progress != nullptr) {
    (void)settings.progress(settings.context, total, total);
  }
}

Status Check(std::uint8_t *pixels, std::uint32_t width, std::uint32_t height, std::ptrdiff_t stride,
             std::uint32_t layout, const Settings &settings, CallerPicture &picture,
             Failure &failure) {
  if (pixels == nullptr) {
    return Refuse(failure, Status::Argument, "the pixels are NULL");
  }
  if (const Status status = CheckSize(width, height, settings, failure); status != Status::Ok) {
    return status;
  }
  if ((layout & ~kKnownLayout) != 0) {
    return Refuse(failure, Status::Argument, "unknown layout " + std::to_string(layout));
  }
  const std::uint32_t order = layout & kOrderMask;
  picture.pixel_bytes = order == VANTORELL_BGRX || order == VANTORELL_RGBX ? 4 : 3;
  picture.bgr = order == VANTORELL_BGR || order == VANTORELL_BGRX;
  picture.top_down = (layout & VANTORELL_TOP_DOWN) != 0;
  const std::uint64_t row_bytes = std::uint64_t{width} * picture.pixel_bytes;
  if (stride < 0 || static_cast<std::uint64_t>(stride) < row_bytes) {
    return Refuse(failure, Status::Argument,
                  "stride " + std::to_string(stride) + " is below " + std::to_string(row_bytes) +
                      ", the row's " + std::to_string(width) + " pixels");
  }
  // The rows' extent must be addressable: (height - 1) * stride + row_bytes.
  const std::uint64_t ustride = static_cast<std::uint64_t>(stride);
  if (ustride > (SIZE_MAX - row_bytes) / height) {
    return Refuse(failure, Status::TooLarge, "the rows do not fit in the address space");
  }
  picture.pixels = pixels;
  picture.width = width;
  picture.height = height;
  picture.stride = static_cast<std::size_t>(stride);
  return Status::Ok;
}

namespace {

// The bytes that are not pixels, up to the last pixel of the last row.
std::size_t GapBytes(const CallerPicture &p) noexcept {
  const std::size_t row = std::size_t{p.width} * p.pixel_bytes;
  return std::size_t{p.width} * p.height * (p.pixel_bytes - 3) + (p.stride - row) * (p.height - 1);
}

bool Packed(const CallerPicture &p) noexcept {
  return p.pixel_bytes == 3 && p.stride == std::size_t{p.width} * 3;
}

// Moves the pixels together at the front, keeping each gap byte in `aside`,
// in memory order. Every pixel moves down or stays, so a forward pass is safe.
void Pack(const CallerPicture &p, std::uint8_t *aside) noexcept {
  std::uint8_t *to = p.pixels;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t *row = p.pixels + std::size_t{y} * p.stride;
    if (p.pixel_bytes == 3) {
      std::memmove(to, row, std::size_t{p.width} * 3);
      to += std::size_t{p.width} * 3;
    } else {
      for (std::uint32_t x = 0; x < p.width; ++x, to += 3) {
        const std::uint8_t *from = row + std::size_t{x} * 4;
        *aside++ = from[3];
        std::memmove(to, from, 3);
      }
    }
    if (y + 1 < p.height) {
      const std::size_t used = std::size_t{p.width} * p.pixel_bytes;
      std::memcpy(aside, row + used, p.stride - used);
      aside += p.stride - used;
    }
  }
}

// Undoes Pack: last row first, last pixel first, then the gaps back.
void Unpack(const CallerPicture &p, const std::uint8_t *aside_end) noexcept {
  const std::uint8_t *from = p.pixels + std::size_t{p.width} * p.height * 3;
  const std::uint8_t *aside = aside_end;
  for (std::uint32_t y = p.height; y-- > 0;) {
    std::uint8_t *row = p.pixels + std::size_t{y} * p.stride;
    const std::size_t used = std::size_t{p.width} * p.pixel_bytes;
    if (y + 1 < p.height) {
      aside -= p.stride - used;
      // The gap is written after this row's pixels have moved up, below.
    }
    const std::uint8_t *gap = aside;
    if (p.pixel_bytes == 3) {
      from -= std::size_t{p.width} * 3;
      std::memmove(row, from, std::size_t{p.width} * 3);
    } else {
      aside -= p.width;
      const std::uint8_t *alpha = aside;
      for (std::uint32_t x = p.width; x-- > 0;) {
        from -= 3;
        std::uint8_t *to = row + std::size_t{x} * 4;
        std::memmove(to, from, 3);
        to[3] = alpha[x];
      }
    }
    if (y + 1 < p.height) {
      std::memcpy(row + used, gap, p.stride - used);
    }
  }
}

// Reverses the order of the rows of the packed pixels and, for BGR, the order
// of each pixel's bytes: either is its own inverse. Rows first to end (or row
// pairs, when flipping) are this call's part.
void ReorderRows(std::uint8_t *pixels, std::uint32_t width, std::uint32_t height, bool flip,
                 bool swap, std::uint32_t first, std::uint32_t end) noexcept {
  const std::size_t row = std::size_t{width} * 3;
  const auto swap_bytes = [&](std::uint8_t *p) {
    if (swap) {
      for (std::uint32_t x = 0; x < width; ++x, p += 3) {
        std::swap(p[0], p[2]);
      }
    }
  };
  if (!flip) {
    if (swap) {
      for (std::uint32_t y = first; y < end; ++y) {
        swap_bytes(pixels + std::size_t{y} * row);
      }
    }
    return;
  }
  for (std::uint32_t y = first; y < end; ++y) {
    std::uint8_t *a = pixels + std::size_t{y} * row;
    std::uint8_t *b = pixels + std::size_t{height - 1 - y} * row;
    swap_bytes(a);
    swap_bytes(b);
    std::swap_ranges(a, a + row, b);
  }
  if (height % 2 != 0 && end == height / 2) {
    swap_bytes(pixels + std::size_t{height / 2} * row);
  }
}

// The same over all rows, on up to `threads` threads: a pass over the whole
// picture is memory-bound, and a few threads take a third of its time.
void Reorder(std::uint8_t *pixels, std::uint32_t width, std::uint32_t height, bool flip, bool swap,
             unsigned threads) noexcept {
  if (!flip && !swap) {
    return;
  }
  const std::uint32_t units = flip ? height / 2 : height;
  constexpr std::uint64_t kMinBytesPerPart = 4u << 20;
  const std::uint64_t bytes = std::uint64_t{width} * height * 3;
  unsigned parts = std::min(threads, 8u);
  parts = static_cast<unsigned>(std::min<std::uint64_t>(parts, bytes / kMinBytesPerPart));
  parts = std::max(1u, std::min(parts, std::max(units, 1u)));
  platform::ParallelFor(parts, [&](unsigned part) {
    const auto cut = [&](unsigned k) {
      return static_cast<std::uint32_t>(std::uint64_t{units} * k / parts);
    };
    ReorderRows(pixels, width, height, flip, swap, cut(part), cut(part + 1));
  });
}

std::int32_t RunPixels(const vantorell_key *key, std::uint8_t *pixels, std::uint32_t width,
                       std::uint32_t height, std::ptrdiff_t stride, std::uint32_t layout,
                       const vantorell_options *options, bool encrypt) noexcept {
  return Guarded([&](Failure &failure) {
    Settings settings;
    CipherKey cipher_key;
    if (const Status status = ReadOptionsAndKey(options, key, settings, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    CallerPicture picture{};
    if (const Status status =
            Check(pixels, width, height, stride, layout, settings, picture, failure);
        status != Status::Ok) {
      return status;
    }
    const std::uint32_t count = width * height;
    const std::uint64_t total = std::uint64_t{count} * 2;
    std::unique_ptr<std::uint8_t[]> aside;
    if (!Packed(picture)) {
      const std::size_t gaps = GapBytes(picture);
      aside.reset(new (std::nothrow) std::uint8_t[gaps == 0 ? 1 : gaps]);
      if (!aside) {
        return Refuse(failure, Status::Memory,
                      "no memory for the " + std::to_string(gaps) + " bytes between the pixels");
      }
    }
    // The one chance to cancel: nothing is written yet.
    if (const Status status = ProgressStart(settings, total, failure); status != Status::Ok) {
      return status;
    }
    if (aside) {
      Pack(picture, aside.get());
    }
    Reorder(picture.pixels, width, height, !picture.top_down, picture.bgr, settings.threads);
    CipherProgress report;
    if (settings.progress != nullptr) {
      report = [&](std::uint64_t done) {
        if (done < total) { // the last report comes once all is back in place
          (void)settings.progress(settings.context, done, total);
        }
        return false; // a half-done buffer is never left behind
      };
    }
    const bool done =
        encrypt ? PixelEncrypt(picture.pixels, count, cipher_key, settings.threads, report)
                : PixelDecrypt(picture.pixels, count, cipher_key, settings.threads, report);
    (void)done; // the reports never stop it
    Reorder(picture.pixels, width, height, !picture.top_down, picture.bgr, settings.threads);
    if (aside) {
      Unpack(picture, aside.get() + GapBytes(picture));
    }
    ProgressEnd(settings, total);
    return Status::Ok;
  });
}

} // namespace

} // namespace vantorell::api

extern "C" {

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_pixels(const vantorell_key *key,
                                                                 uint8_t *pixels, uint32_t width,
                                                                 uint32_t height, ptrdiff_t stride,
                                                                 uint32_t layout,
                                                                 const vantorell_options *options) {
  return vantorell::api::RunPixels(key, pixels, width, height, stride, layout, options, true);
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_pixels(const vantorell_key *key,
                                                                 uint8_t *pixels, uint32_t width,
                                                                 uint32_t height, ptrdiff_t stride,
                                                                 uint32_t layout,
                                                                 const vantorell_options *options) {
  return vantorell::api::RunPixels(key, pixels, width, height, stride, layout, options, false);
}

} // extern "C"
