// What the API's exports share: the firewall that turns every outcome into a
// result code, errno and this thread's last error, and the options as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cipher/cipher.hpp"
#include "common/status.hpp"
#include "vantorell/api.h"

namespace vantorell::api {

static_assert(VANTORELL_E_CANCELLED == StatusCode(Status::Cancelled));
static_assert(VANTORELL_E_WRONG_KEY == StatusCode(Status::WrongKey));

// The caller's options, defaults filled in.
struct Settings {
  unsigned threads = 1;
  bool no_sync = false;
  vantorell_progress progress = nullptr;
  void *context = nullptr;
  std::uint64_t max_pixels = 0;
  std::uint32_t flags = 0;  // as given, for the calls that read more than VANTORELL_NO_SYNC
  std::uint32_t format = 0; // VANTORELL_FORMAT_*: the destination's
};

// Reads `options` (NULL: the defaults) as far as options->size reaches.
// Returns Status::Ok or Status::Argument with the reason in `failure`.
[[nodiscard]] Status ReadOptions(const vantorell_options *options, Settings &settings,
                                 Failure &failure);

// The key as the cipher takes it; Status::Key for a zero seed.
[[nodiscard]] Status ToCipherKey(const vantorell_key *key, CipherKey &out, Failure &failure);

// A caller's pixels in memory, checked: where they lie and how they are laid out.
struct PixelRegion {
  std::uint8_t *pixels;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  std::size_t pixel_bytes; // 3 or 4
  bool top_down;
  bool bgr;
};

// Checks that width x height is at least one pixel and within the settings'
// pixel limit; Status::Argument or Status::TooLarge with the reason.
[[nodiscard]] Status CheckSize(std::uint32_t width, std::uint32_t height, const Settings &settings,
                               Failure &failure);

// The progress callback's first call (done == 0), the one chance to cancel:
// nothing is written yet. Status::Cancelled when it asks to stop.
[[nodiscard]] Status ProgressStart(const Settings &settings, std::uint64_t total, Failure &failure);
// Its last call, once the pixels are all in place.
void ProgressEnd(const Settings &settings, std::uint64_t total);

// Checks a picture's pointer, size, layout and stride against the settings'
// pixel limit and fills `picture`; Status::Argument or Status::TooLarge with
// the reason otherwise.
[[nodiscard]] Status Check(std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                           std::ptrdiff_t stride, std::uint32_t layout, const Settings &settings,
                           PixelRegion &picture, Failure &failure);

// Fills `failure` and returns its status.
Status Refuse(Failure &failure, Status status, std::string reason);

// Runs body(failure) behind the firewall: no exception leaves, the reason of
// a failure becomes this thread's last error, and errno is the failed system
// call's where there was one, else as the caller had it.
template <class Body> std::int32_t Guarded(Body &&body) noexcept;

std::int32_t Finish(Status status, const Failure &failure, int caller_error) noexcept;
int CallerError() noexcept;

template <class Body> std::int32_t Guarded(Body &&body) noexcept {
  const int caller_error = CallerError();
  Failure failure;
  Status status = Status::Memory;
  try {
    status = body(failure);
  } catch (...) {
    // std::bad_alloc, or a foreign exception from below: a resource failure.
    status = Status::Memory;
  }
  return Finish(status, failure, caller_error);
}

} // namespace vantorell::api
