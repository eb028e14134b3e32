// What the API's exports share: the firewall that turns every outcome into a
// result code, errno and this thread's last error, and the options as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "cipher/cipher.hpp"
#include "common/firewall.hpp"
#include "common/status.hpp"
#include "platform/temporary_names.hpp"
#include "vantorell/api.h"

namespace vantorell::api {

static_assert(VANTORELL_E_CANCELLED == StatusCode(Status::Cancelled));
static_assert(VANTORELL_MAX_PIXELS == kMaxPixels);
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

// What every keyed call reads first: its options, then its key.
[[nodiscard]] inline Status ReadOptionsAndKey(const vantorell_options *options,
                                              const vantorell_key *key, Settings &settings,
                                              CipherKey &cipher_key, Failure &failure) {
  const Status status = ReadOptions(options, settings, failure);
  return status != Status::Ok ? status : ToCipherKey(key, cipher_key, failure);
}

// A caller's picture, as checked.
struct CallerPicture {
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
// A file call's source and destination: Status::Argument for a NULL one.
[[nodiscard]] Status CheckPaths(const char *source, const char *destination, Failure &failure);

// Its last call, once the pixels are all in place.
void ProgressEnd(const Settings &settings, std::uint64_t total);

// Checks a caller's picture (pointer, size, stride, layout, the pixel limit)
// and describes it in `picture`. Returns Status::Ok, or the fault with its
// reason in `failure`.
[[nodiscard]] Status Check(std::uint8_t *pixels, std::uint32_t width, std::uint32_t height,
                           std::ptrdiff_t stride, std::uint32_t layout, const Settings &settings,
                           CallerPicture &picture, Failure &failure);

// The key as the API gives it back.
inline void FromCipherKey(const CipherKey &key, vantorell_key *out) noexcept {
  out->seed = key.keystream_seed;
  out->chain[0] = key.initial_chain[0];
  out->chain[1] = key.initial_chain[1];
  out->chain[2] = key.initial_chain[2];
}

// Fills `failure` and returns its status.
Status Refuse(Failure &failure, Status status, std::string reason);

// Keeps the reason of a failed call as this thread's last error, or clears
// it after a success.
void KeepLastError(Status status, const Failure &failure) noexcept;

// Runs body(failure) behind the wall (common/firewall.hpp): no exception
// leaves, the reason of a failure becomes this thread's last error, and
// errno is the failed system call's where there was one, else as the caller
// had it.
template <class Body> std::int32_t Guarded(Body &&body) noexcept {
  return StatusCode(CallBehindWall(std::forward<Body>(body), KeepLastError));
}

// The table of temporary files that the API's calls are writing, which
// vantorell_remove_temporaries() unlinks.
[[nodiscard]] platform::TemporaryNames &Temporaries() noexcept;

} // namespace vantorell::api
