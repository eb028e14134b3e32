// The many-thread cipher's barriers and chain, and its working memory.
#include <algorithm>

#include "cipher/cipher_parallel_share.hpp"

namespace vantorell::detail::parallel {

namespace {

std::uint64_t Nanoseconds(std::chrono::steady_clock::duration d) noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The last arrival at a barrier: every pace_phases barriers, when the members
// spent wait_share percent or more of their time waiting there (a thread that
// the machine holds back, or wakes late, keeps all the others waiting), the
// team shrinks to the threads' worth of work it did, at most half of it.
// Waiting that the work itself makes (waking the team, one thread's serial
// step) is not counted: judged by it, a quiet machine's team would shrink too.
void Pace(TeamShare &job, std::chrono::steady_clock::time_point now, Waiting waiting) noexcept {
  const unsigned active = job.active.load(std::memory_order_relaxed);
  // Each member added its arrival: the team stood idle this long in all.
  const std::uint64_t at = Nanoseconds(now - job.start);
  const std::uint64_t arrivals = job.arrivals_ns.exchange(0, std::memory_order_relaxed);
  const std::uint64_t span = std::uint64_t{active} * Nanoseconds(now - job.released);
  job.released = now;
  if (waiting == Waiting::kExpected) {
    return;
  }
  job.idle_ns += std::uint64_t{active} * at - arrivals;
  job.span_ns += span;
  if (++job.phases < job.pace_phases) {
    return;
  }
  const std::uint64_t idle = std::min(job.idle_ns, job.span_ns);
  if (active > 1 && idle * 100 >= job.span_ns * job.wait_share) {
    // As many as did work (the team's time less its waiting), at most half.
    const std::uint64_t working =
        job.span_ns == 0 ? 0 : active * (job.span_ns - idle) / job.span_ns;
    unsigned fewer = static_cast<unsigned>(std::min<std::uint64_t>(working, active / 2));
    fewer = fewer < kMinParallelThreads ? 1 : fewer;
    job.active.store(fewer, std::memory_order_relaxed);
    job.team->Resize(fewer);
  }
  job.idle_ns = 0;
  job.span_ns = 0;
  job.phases = 0;
}

} // namespace

bool Meet(TeamShare &job, unsigned t, Waiting waiting) noexcept {
  const auto arrived = std::chrono::steady_clock::now();
  job.arrivals_ns.fetch_add(Nanoseconds(arrived - job.start), std::memory_order_relaxed);
  job.team->ArriveAndWait([&] { Pace(job, arrived, waiting); });
  return t < job.active.load(std::memory_order_relaxed);
}

// The chain in job.threads blocks, taken in turn: the XOR of each block's
// masked pixels first, then each block chained from the XOR of those before.
void Chain(TeamShare &job, unsigned t) noexcept {
  auto block = [&](std::uint32_t p, std::uint32_t &a, std::uint32_t &b) {
    a = job.Split(0, job.count, p);
    b = job.Split(0, job.count, p + 1);
    return XorShift32Jump(job.key.keystream_seed, job.count + a); // K[N+a]
  };
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  for (std::uint32_t p = Claim(job.chain_claims[0]); p < job.parts;
       p = Claim(job.chain_claims[0])) {
    std::uint32_t word = block(p, a, b);
    std::uint32_t sum = 0;
    for (std::uint32_t j = a; j < b; ++j) {
      sum ^= LoadPixel(job.pixels + std::size_t{j} * 3) ^ Lanes(word);
      word = XorShift32Next(word);
    }
    job.carry[p] = sum;
  }
  if (!Meet(job, t, Waiting::kCounts)) {
    return;
  }
  for (std::uint32_t p = Claim(job.chain_claims[1]); p < job.parts;
       p = Claim(job.chain_claims[1])) {
    std::uint32_t word = block(p, a, b);
    std::uint32_t previous = InitialChainPixel(job.key);
    for (unsigned c = 0; c < p; ++c) {
      previous ^= job.carry[c];
    }
    for (std::uint32_t j = a; j < b; ++j) {
      std::uint8_t *pixel = job.pixels + std::size_t{j} * 3;
      previous ^= LoadPixel(pixel) ^ Lanes(word);
      StorePixel(pixel, previous);
      word = XorShift32Next(word);
    }
  }
}

// Unchain in blocks taken in turn, each from the cipher pixel before it;
// the caller's barrier follows it. Returns whether t is still in the team.
bool Unchain(TeamShare &job, unsigned t) noexcept {
  for (std::uint32_t p = Claim(job.chain_claims[0]); p < job.parts;
       p = Claim(job.chain_claims[0])) {
    const std::uint32_t a = job.Split(0, job.count, p);
    job.carry[p] =
        a == 0 ? InitialChainPixel(job.key) : LoadPixel(job.pixels + (std::size_t{a} - 1) * 3);
  }
  if (!Meet(job, t, Waiting::kExpected)) { // the team's first barrier: the helpers wake
    return false;
  }
  for (std::uint32_t p = Claim(job.chain_claims[1]); p < job.parts;
       p = Claim(job.chain_claims[1])) {
    const std::uint32_t a = job.Split(0, job.count, p);
    const std::uint32_t b = job.Split(0, job.count, p + 1);
    std::uint32_t previous = job.carry[p];
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count + a); // K[N+a]
    for (std::uint32_t j = a; j < b; ++j) {
      std::uint8_t *pixel = job.pixels + std::size_t{j} * 3;
      const std::uint32_t cipher = LoadPixel(pixel);
      StorePixel(pixel, cipher ^ previous ^ Lanes(word));
      previous = cipher;
      word = XorShift32Next(word);
    }
  }
  return true;
}

bool Prepare(TeamShare &job, const ParallelTuning &tuning) noexcept {
  const std::uint32_t divisor = std::max<std::uint32_t>(tuning.window_divisor, 1);
  // A window starting at s holds about s / divisor exchanges.
  const std::uint64_t shared_from =
      std::uint64_t{divisor} * job.threads * tuning.min_window_per_thread;
  const auto start = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::max<std::uint64_t>(tuning.first_window, shared_from), 1, job.count));
  auto width = [&](std::uint32_t s) {
    return std::clamp<std::uint32_t>(s / divisor, 1, std::max<std::uint32_t>(tuning.max_window, 1));
  };
  std::size_t windows = 0;
  std::uint32_t widest = 0;
  for (std::uint32_t s = start; s < job.count; s += width(s)) {
    ++windows;
    widest = std::max(widest, std::min(width(s), job.count - s));
  }
  job.windows = windows;
  job.regions = static_cast<unsigned>(std::clamp<std::uint64_t>(
      std::uint64_t{job.threads} * tuning.regions_per_thread, 1, kMaxRegions));
  job.parts = job.threads * kPartsPerThread;
  const std::size_t slots = std::size_t{job.parts} * (job.regions + 1);
  job.bounds = TryAllocate<std::uint32_t>(windows + 1);
  job.carry = TryAllocate<std::uint32_t>(job.parts);
  job.claims.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.before_done.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.late_left.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.plan_claims.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.pace_phases = std::max<std::uint32_t>(tuning.pace_phases, 1);
  job.wait_share = tuning.wait_share;
  if (!job.partners.Allocate(widest) || !job.bounds || !job.carry || !job.claims ||
      !job.before_done || !job.late_left || !job.plan_claims) {
    return false;
  }
  for (auto &list : job.lists) {
    if (!list.Allocate(widest)) {
      return false;
    }
  }
  for (std::size_t buffer = 0; buffer < 3; ++buffer) {
    job.first[buffer] = TryAllocate<std::uint32_t>(slots);
    job.last[buffer] = TryAllocate<std::uint32_t>(slots);
    if (!job.first[buffer] || !job.last[buffer]) {
      return false;
    }
  }
  std::size_t w = 0;
  std::uint32_t s = start;
  for (; s < job.count; s += width(s)) {
    job.bounds[w++] = s;
  }
  job.bounds[w] = job.count;
  for (w = 0; w < windows; ++w) {
    job.late_left[w].store(job.regions - job.FirstLate(w), std::memory_order_relaxed);
  }
  return true;
}

} // namespace vantorell::detail::parallel
