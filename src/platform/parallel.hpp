// Fork and join: body(part) for every part in [0, parts), one thread a part,
// the caller's thread taking part 0. A part whose thread cannot be started is
// run by the caller, so every part runs whatever the system grants.
#pragma once

#include <array>
#include <atomic>

#if !defined(_WIN32)
#include <thread>
#endif

namespace vantorell::platform {

inline constexpr unsigned kMaxParts = 256;

// Stores `value` and wakes every thread waiting on `flag`. The store must be
// seq_cst: libstdc++'s notify skips the wake when it sees no waiter yet, and
// a weaker store lets that check pass ahead of it, so a waiter that arrives
// in between sleeps on, and the parts that wait for it never resume.
template <class T> void StoreAndWake(std::atomic<T> &flag, T value) noexcept {
  flag.store(value, std::memory_order_seq_cst);
  flag.notify_all();
}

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
