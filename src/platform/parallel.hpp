// Fork and join: body(part) for every part in [0, parts), one thread a part,
// the caller's thread taking part 0. A part whose thread cannot be started is
// run by the caller, so every part runs whatever the system grants.
#pragma once

#include <array>

#if !defined(_WIN32)
#include <thread>
#endif

namespace vantorell::platform {

inline constexpr unsigned kMaxParts = 256;

template <class Body> void ParallelFor(unsigned parts, Body &&body) noexcept {
  if (parts > kMaxParts) {
    parts = kMaxParts;
  }
#if defined(_WIN32)
  // This Windows toolchain's runtime has no std::thread.
  for (unsigned part = 0; part < parts; ++part) {
    body(part);
  }
#else
  std::array<std::thread, kMaxParts> helpers;
  std::array<bool, kMaxParts> started{};
  for (unsigned part = 1; part < parts; ++part) {
    try {
      helpers[part] = std::thread([&body, part] { body(part); });
      started[part] = true;
    } catch (...) {
    }
  }
  if (parts != 0) {
    body(0);
  }
  for (unsigned part = 1; part < parts; ++part) {
    if (started[part]) {
      helpers[part].join();
    } else {
      body(part);
    }
  }
#endif
}

} // namespace vantorell::platform
