// Work on several threads: one thread on its own (Thread), fork and join
// (ParallelFor), and a team whose members start together and meet at a
// barrier (RunTeam). Teams take their helpers from the pool (pool.hpp); a
// helper that cannot be had leaves its work to those that could.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/pool.hpp"
#include "platform/wait.hpp"

namespace vantorell::platform {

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

// Every thread waits here until all have arrived: a short spin, then sleep
// (wait.hpp). The last to arrive may run a step of its own first, with every
// other member still waiting, and may then change the size for the next time.
class Barrier {
public:
  void Reset(unsigned size) noexcept { size_.store(size, std::memory_order_relaxed); }
  [[nodiscard]] unsigned size() const noexcept { return size_.load(std::memory_order_relaxed); }

  template <class Last> void ArriveAndWait(Last &&last) noexcept {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size()) {
      arrived_.store(0, std::memory_order_relaxed);
      last();
      generation_.fetch_add(1, std::memory_order_seq_cst); // as in StoreAndWake
      WakeAll(generation_);
      return;
    }
    SpinThenWait(generation_, generation);
  }

  void ArriveAndWait() noexcept {
    ArriveAndWait([] {});
  }

private:
  std::atomic<unsigned> size_{1};
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

// What the members of a team share: their number, fixed before any starts,
// and a barrier for all of them. A team may go on with fewer: the step that
// the last arrival runs (ArriveAndWait(last)) may Resize() the barrier, and
// the members above the new size then leave without arriving again.
class Team {
public:
  [[nodiscard]] unsigned members() const noexcept { return members_; }
  void ArriveAndWait() noexcept { barrier_.ArriveAndWait(); }
  template <class Last> void ArriveAndWait(Last &&last) noexcept {
    barrier_.ArriveAndWait(std::forward<Last>(last));
  }
  // Only inside the step of ArriveAndWait(last).
  void Resize(unsigned size) noexcept { barrier_.Reset(size); }

private:
  template <class Ready, class Body> friend unsigned RunTeam(unsigned, Ready &&, Body &&) noexcept;

  unsigned members_ = 1;
  Barrier barrier_;
};

// Runs body(member, team) on up to `wanted` threads, the caller's among them
// as member 0, the others helpers from the pool. The members start together
// once all are hired, and the team is as large as the helpers that could be
// had. ready(team) runs on the caller before any member starts; when it
// returns false, none does. Returns the number of members, or 0 when ready
// refused.
template <class Ready, class Body>
unsigned RunTeam(unsigned wanted, Ready &&ready, Body &&body) noexcept {
  wanted = std::clamp(wanted, 1u, kMaxParts);
  Team team;
  Crew crew;
  team.members_ = (wanted > 1 ? crew.Hire(wanted - 1) : 0) + 1;
  team.barrier_.Reset(team.members_);
  if (!ready(team)) {
    crew.Release();
    return 0;
  }
  struct Shared {
    std::remove_reference_t<Body> *body;
    Team *team;
  } shared{&body, &team};
  crew.Launch(MemberTask{[](void *context, unsigned member) noexcept {
                           const Shared &s = *static_cast<const Shared *>(context);
                           (*s.body)(member, *s.team);
                         },
                         &shared});
  body(0u, team);
  crew.Release();
  return team.members_;
}

template <class Body> unsigned RunTeam(unsigned wanted, Body &&body) noexcept {
  return RunTeam(
      wanted, [](Team &) { return true; }, body);
}

// Fork and join: body(part) for every part in [0, parts), on up to `parts`
// threads (the caller's among them), each taking the next part not yet
// taken: a thread the machine holds back takes fewer.
template <class Body> void ParallelFor(unsigned parts, Body &&body) noexcept {
  std::atomic<unsigned> next{0};
  RunTeam(std::min(parts, kMaxParts), [&](unsigned, Team &) {
    for (unsigned part = next.fetch_add(1, std::memory_order_relaxed); part < parts;
         part = next.fetch_add(1, std::memory_order_relaxed)) {
      body(part);
    }
  });
}

} // namespace vantorell::platform
