// Waiting for another thread: a short spin, then sleep. On a shared machine
// the thread waited for may be off its core for milliseconds, and a waiter
// that keeps spinning (or yielding, a system call each time) takes the core
// it needs; a futex wake costs ~0.2 ms here, so the spin covers short waits.
#pragma once

#include <atomic>
#if defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace vantorell::platform {

#if defined(_WIN32)
// libstdc++'s atomic wait on Windows can lose a wake: it notifies its
// condition variable without taking the lock the waiter checked under. The
// waits here sleep on one condition variable that is notified under its lock.
struct WaitRoom {
  std::mutex mutex;
  std::condition_variable changed;
};

inline WaitRoom &Room() noexcept {
  static WaitRoom room;
  return room;
}
#endif

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Returns once `flag` no longer holds `old`, sleeping from the start.
template <class T> void WaitWhile(const std::atomic<T> &flag, T old) noexcept {
#if defined(_WIN32)
  WaitRoom &room = Room();
  std::unique_lock lock(room.mutex);
  while (flag.load(std::memory_order_acquire) == old) {
    room.changed.wait(lock);
  }
#else
  while (flag.load(std::memory_order_acquire) == old) {
    flag.wait(old, std::memory_order_acquire);
  }
#endif
}

// Pauses spun before a waiter sleeps: some tens of microseconds.
inline constexpr int kSpinPauses = 2000;

// Returns once `flag` no longer holds `old`: spins kSpinPauses, then sleeps.
template <class T> void SpinThenWait(const std::atomic<T> &flag, T old) noexcept {
  for (int spin = 0; spin < kSpinPauses; ++spin) {
    if (flag.load(std::memory_order_acquire) != old) {
      return;
    }
    Pause();
  }
  WaitWhile(flag, old);
}

// Wakes every thread in WaitWhile(flag, ...), after a seq_cst store to it.
template <class T> void WakeAll(std::atomic<T> &flag) noexcept {
#if defined(_WIN32)
  (void)flag;
  WaitRoom &room = Room();
  { std::lock_guard lock(room.mutex); }
  room.changed.notify_all();
#else
  flag.notify_all();
#endif
}

// Stores `value` and wakes every thread waiting on `flag`. The store must be
// seq_cst: libstdc++'s notify skips the wake when it sees no waiter yet, and
// a weaker store lets that check pass ahead of it, so a waiter that arrives
// in between sleeps on, and the parts that wait for it never resume.
template <class T> void StoreAndWake(std::atomic<T> &flag, T value) noexcept {
  flag.store(value, std::memory_order_seq_cst);
  WakeAll(flag);
}

} // namespace vantorell::platform
