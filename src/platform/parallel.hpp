// Every thread the project starts is started here: one thread on its own
// (Thread), fork and join (ParallelFor), and a team whose members start
// together and meet at a barrier (RunTeam). A thread that cannot be started
// leaves its work to those that could.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#if defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif
#include <thread>
#include <utility>

namespace vantorell::platform {

inline constexpr unsigned kMaxParts = 256;

// The threads the machine runs at once; 1 when it does not say.
[[nodiscard]] inline unsigned HardwareThreads() noexcept {
  return std::max(1u, std::thread::hardware_concurrency());
}

// `requested`, or every hardware thread for 0.
[[nodiscard]] inline unsigned ThreadsOrAll(unsigned requested) noexcept {
  return requested != 0 ? requested : HardwareThreads();
}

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

// Returns once `flag` no longer holds `old`.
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

// One thread, joined when it goes out of scope.
class Thread {
public:
  Thread() = default;
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
  ~Thread() { Join(); }

  // Starts body() on a new thread; false when the system grants none.
  template <class Body> [[nodiscard]] bool Start(Body &&body) noexcept {
    Join();
    try {
      thread_ = std::thread(std::forward<Body>(body));
      return true;
    } catch (...) {
      return false;
    }
  }

  void Join() noexcept {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::thread thread_;
};

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Every thread waits here until all have arrived. Spins briefly, then yields
// (on a busy machine the last thread to arrive may be waiting for a core),
// then sleeps: a futex wake costs ~0.2 ms here, ten times a yielding wait.
class Barrier {
public:
  void Reset(unsigned size) noexcept { size_ = size; }

  void ArriveAndWait() noexcept {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_seq_cst); // as in StoreAndWake
      WakeAll(generation_);
      return;
    }
    for (int spin = 0; spin < 5000; ++spin) {
      if (generation_.load(std::memory_order_acquire) != generation) {
        return;
      }
      if (spin < 500) {
        Pause();
      } else {
        std::this_thread::yield(); // let a descheduled team member run
      }
    }
    WaitWhile(generation_, generation);
  }

private:
  unsigned size_ = 1;
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

// Fork and join: body(part) for every part in [0, parts), one thread a part,
// the caller's thread taking part 0. A part whose thread cannot be started is
// run by the caller, so every part runs whatever the system grants.
template <class Body> void ParallelFor(unsigned parts, Body &&body) noexcept {
  parts = std::min(parts, kMaxParts);
  std::array<Thread, kMaxParts> helpers;
  std::array<bool, kMaxParts> started{};
  for (unsigned part = 1; part < parts; ++part) {
    started[part] = helpers[part].Start([&body, part] { body(part); });
  }
  if (parts != 0) {
    body(0);
  }
  for (unsigned part = 1; part < parts; ++part) {
    if (started[part]) {
      helpers[part].Join();
    } else {
      body(part);
    }
  }
}

// What the members of a team share: their number, fixed before any starts,
// and a barrier for all of them.
class Team {
public:
  [[nodiscard]] unsigned members() const noexcept { return members_; }
  void ArriveAndWait() noexcept { barrier_.ArriveAndWait(); }

private:
  template <class Ready, class Body> friend unsigned RunTeam(unsigned, Ready &&, Body &&) noexcept;

  unsigned members_ = 1;
  Barrier barrier_;
};

// Runs body(member, team) on up to `wanted` threads, the caller's among them
// as member 0. The members start together once every thread is made (a
// thread made while the others fault in fresh pages can take milliseconds to
// start, and the first would wait for it), and the team is as large as the
// threads that could be made. ready(team) runs on the caller before any
// member starts; when it returns false, none does. Returns the number of
// members, or 0 when ready refused.
template <class Ready, class Body>
unsigned RunTeam(unsigned wanted, Ready &&ready, Body &&body) noexcept {
  wanted = std::clamp(wanted, 1u, kMaxParts);
  Team team;
  std::atomic<int> go{0}; // 1: start, 2: ready refused
  std::array<Thread, kMaxParts> helpers;
  unsigned started = 0;
  while (started + 1 < wanted && helpers[started + 1].Start([&, member = started + 1] {
    WaitWhile(go, 0);
    if (go.load(std::memory_order_acquire) == 1) {
      body(member, team);
    }
  })) {
    ++started;
  }
  team.members_ = started + 1;
  team.barrier_.Reset(team.members_);
  const bool run = ready(team);
  StoreAndWake(go, run ? 1 : 2);
  if (run) {
    body(0u, team);
  }
  for (unsigned member = 1; member <= started; ++member) {
    helpers[member].Join();
  }
  return run ? team.members_ : 0;
}

template <class Body> unsigned RunTeam(unsigned wanted, Body &&body) noexcept {
  return RunTeam(
      wanted, [](Team &) { return true; }, body);
}

} // namespace vantorell::platform
