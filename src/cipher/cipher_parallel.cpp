// The cipher on many threads, byte for byte the one-thread cipher: the
// shuffle in windows whose exchanges are cut into regions that share no
// pixel, then the chain in blocks. docs/design.md proves that every pixel
// ends where the one-thread cipher puts it.
#include "cipher/cipher_parallel.hpp"
#include "cipher/cipher_parallel_share.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <atomic>

#include "platform/parallel.hpp"

namespace vantorell::detail {

namespace parallel {

namespace {

// Thread 0, before the barrier ahead of check `check`: reports `done` when
// enough has been done since the last report.
void Report(TeamShare &job, unsigned t, std::uint64_t done, std::uint64_t check) noexcept {
  if (t != 0 || job.progress == nullptr || !*job.progress ||
      done - job.reported < job.report_every) {
    return;
  }
  job.reported = done;
  if ((*job.progress)(done)) {
    job.stop_at.store(check, std::memory_order_relaxed);
  }
}

// After a barrier: whether the threads leave at check `check`.
[[nodiscard]] bool StopHere(const TeamShare &job, std::uint64_t check) noexcept {
  return job.stop_at.load(std::memory_order_relaxed) <= check;
}

// Plans thread t's part of window w: partners from the keystream, then the
// exchanges sorted by group into the window's list.
void Plan(TeamShare &job, std::size_t w, unsigned t) noexcept {
  const std::uint32_t s = job.bounds[w];
  const std::uint32_t e = job.bounds[w + 1];
  const std::uint32_t a = job.Split(s, e, t);
  const std::uint32_t b = job.Split(s, e, t + 1);
  const unsigned inner = job.regions;
  const std::uint64_t scale = job.Scale(w);
  auto group = [&](std::uint32_t r) {
    return r >= s ? inner : static_cast<unsigned>((r * scale) >> 32);
  };
  std::uint32_t counts[kMaxRegions + 1] = {};
  if (a < b) {
    // Position j reads K[N - j]: from b - 1 down to a the words run forward.
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count - (b - 1));
    for (std::uint32_t j = b; j-- > a;) {
      const std::uint32_t r = word % (j + 1);
      job.partners[j - s] = r;
      ++counts[group(r)];
      word = XorShift32Next(word);
    }
  }
  const std::size_t buffer = w % 3;
  std::uint32_t cursor[kMaxRegions + 1];
  std::uint32_t at = a - s;
  for (unsigned g = 0; g <= inner; ++g) {
    job.first[buffer][job.Slot(t, g)] = at;
    cursor[g] = at;
    at += counts[g];
    job.last[buffer][job.Slot(t, g)] = at;
  }
  Pair *list = job.lists[buffer].get();
  for (std::uint32_t j = a; j < b; ++j) {
    const std::uint32_t r = job.partners[j - s];
    list[cursor[group(r)]++] = Pair{j, r};
  }
}

// Plans window w's parts, taken in turn.
void PlanParts(TeamShare &job, std::size_t w) noexcept {
  for (std::uint32_t p = Claim(job.plan_claims[w]); p < job.parts; p = Claim(job.plan_claims[w])) {
    Plan(job, w, p);
  }
}

// Runs group g of window w: ascending for encryption, descending for decryption.
void Run(TeamShare &job, std::size_t w, unsigned g) noexcept {
  const std::size_t buffer = w % 3;
  const std::uint32_t *first = job.first[buffer].get();
  const std::uint32_t *last = job.last[buffer].get();
  const Pair *list = job.lists[buffer].get();
  std::size_t steps = 0;
  for (unsigned c = 0; c < job.parts; ++c) {
    steps += last[job.Slot(c, g)] - first[job.Slot(c, g)];
  }
  if (job.encrypt) {
    unsigned c = 0;
    std::uint32_t i = first[job.Slot(0, g)];
    std::uint32_t stop = last[job.Slot(0, g)];
    ExchangePairs(job.pixels, steps, [&] {
      while (i == stop) {
        ++c;
        i = first[job.Slot(c, g)];
        stop = last[job.Slot(c, g)];
      }
      return list[i++];
    });
  } else {
    unsigned c = job.parts - 1;
    std::uint32_t i = last[job.Slot(c, g)];
    std::uint32_t stop = first[job.Slot(c, g)];
    ExchangePairs(job.pixels, steps, [&] {
      while (i == stop) {
        --c;
        i = last[job.Slot(c, g)];
        stop = first[job.Slot(c, g)];
      }
      return list[--i];
    });
  }
}

// The exchanges at positions [from, to), on one thread: ascending for
// encryption, descending for decryption.
void RunPositions(TeamShare &job, std::uint32_t from, std::uint32_t to) noexcept {
  from = std::max<std::uint32_t>(from, 1);
  if (to <= from) {
    return;
  }
  const std::uint32_t steps = to - from;
  if (job.encrypt) {
    std::uint32_t j = from;
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count - from);
    ExchangePairs(job.pixels, steps, [&] {
      const Pair pair{j, word % (j + 1)};
      ++j;
      word = XorShift32Prev(word);
      return pair;
    });
  } else {
    std::uint32_t j = to - 1;
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count - j);
    ExchangePairs(job.pixels, steps, [&] {
      const Pair pair{j, word % (j + 1)};
      --j;
      word = XorShift32Next(word);
      return pair;
    });
  }
}

// The exchanges below the first window.
void RunFirstPositions(TeamShare &job) noexcept {
  RunPositions(job, 1, job.windows != 0 ? job.bounds[0] : job.count);
}

// The exchanges just below window w (w = windows: below the end): the inner
// ones of window w - 1, or for window 0 those below the first window.
void RunBelow(TeamShare &job, std::size_t w) noexcept {
  if (w == 0) {
    RunFirstPositions(job);
  } else {
    Run(job, w - 1, job.regions);
  }
}

// Takes window w's work in turn until none is left. Encrypting, claim 0 is
// `before` (the exchanges that must precede the window's late regions), and
// then the regions run from the bottom, so that the late ones come last and
// seldom wait. Decrypting, the late regions go first, from the top, and the
// thread that finishes the last of them runs `before`, which must follow them.
template <class Before> void TakeRegions(TeamShare &job, std::size_t w, Before before) noexcept {
  const unsigned regions = job.regions;
  const unsigned late = job.FirstLate(w);
  if (job.encrypt) {
    for (;;) {
      const std::uint32_t k = job.claims[w].fetch_add(1, std::memory_order_relaxed);
      if (k > regions) {
        return;
      }
      if (k == 0) {
        before();
        platform::StoreAndWake(job.before_done[w], 1u);
        continue;
      }
      const unsigned g = k - 1;
      if (g >= late) {
        platform::SpinThenWait(job.before_done[w], 0u);
      }
      Run(job, w, g);
    }
  }
  for (;;) {
    const std::uint32_t k = job.claims[w].fetch_add(1, std::memory_order_relaxed);
    if (k >= regions) {
      return;
    }
    const unsigned g = regions - 1 - k;
    Run(job, w, g);
    if (g >= late && job.late_left[w].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      before();
    }
  }
}

// Alone after window w's barrier: the rest of the shuffle without plans,
// window by window so that reports go on.
// Returns false when asked to stop.
bool ShuffleAlone(TeamShare &job, std::size_t w, std::uint64_t &check) noexcept {
  Run(job, w, job.regions); // every position below the next window is then done
  for (++w; w < job.windows; ++w) {
    RunPositions(job, job.bounds[w], job.bounds[w + 1]);
    Report(job, 0, job.bounds[w + 1], check);
    if (StopHere(job, check++)) {
      return false;
    }
  }
  return true;
}

// The shuffle; window 0 is planned before it starts. The next window's plan
// parts are taken before the regions, so that a thread that was held back
// planning takes fewer. Returns whether thread t is still in the team.
bool Shuffle(TeamShare &job, unsigned t, std::uint64_t &check) noexcept {
  const std::size_t windows = job.windows;
  for (std::size_t w = 0; w < windows; ++w) {
    if (w + 1 < windows) {
      PlanParts(job, w + 1);
    }
    TakeRegions(job, w, [&] { RunBelow(job, w); });
    Report(job, t, job.bounds[w + 1], check);
    // Window 0's regions all wait for the positions below it, on one thread.
    const bool stays = Meet(job, t, w == 0 ? Waiting::kExpected : Waiting::kCounts);
    if (StopHere(job, check++) || !stays) {
      return false;
    }
    if (job.active.load(std::memory_order_relaxed) == 1) {
      return ShuffleAlone(job, w, check);
    }
  }
  if (t == 0) {
    RunBelow(job, windows);
  }
  return true;
}

// Alone after window w's barrier (w >= 1): window w - 1's regions, planned
// already, end it as the one-thread unshuffle would; the rest goes without
// plans, window by window so that reports go on.
void UnshuffleAlone(TeamShare &job, std::size_t w, std::uint64_t &check) noexcept {
  for (unsigned g = job.regions; g-- > 0;) {
    Run(job, w - 1, g);
  }
  for (--w; w-- > 0;) {
    RunPositions(job, job.bounds[w], job.bounds[w + 1]);
    Report(job, 0, std::uint64_t{job.count} * 2 - job.bounds[w], check);
    if (StopHere(job, check++)) {
      return;
    }
  }
  RunFirstPositions(job);
}

// The unshuffle; the top window is planned before it starts. The partners
// by position are shared, so each phase plans one window.
void Unshuffle(TeamShare &job, unsigned t, std::uint64_t &check) noexcept {
  const std::size_t windows = job.windows;
  if (windows != 0) {
    if (t == 0) {
      RunBelow(job, windows);
    }
    if (windows >= 2) {
      PlanParts(job, windows - 2);
    }
    if (!Meet(job, t, Waiting::kExpected)) {
      return;
    }
  }
  for (std::size_t w = windows; w-- > 0;) {
    if (w >= 2) {
      PlanParts(job, w - 2);
    }
    TakeRegions(job, w, [&] { RunBelow(job, w); });
    Report(job, t, std::uint64_t{job.count} * 2 - job.bounds[w], check);
    // Window 0 ends with the positions below it, on one thread.
    const bool stays = Meet(job, t, w == 0 ? Waiting::kExpected : Waiting::kCounts);
    if (StopHere(job, check++) || !stays) {
      return;
    }
    if (w >= 1 && job.active.load(std::memory_order_relaxed) == 1) {
      UnshuffleAlone(job, w, check);
      return;
    }
  }
  if (windows == 0 && t == 0) {
    RunBelow(job, 0);
  }
}

void Work(TeamShare &job, unsigned t) noexcept {
  std::uint64_t check = 0;
  if (job.encrypt) {
    if (job.windows != 0) {
      PlanParts(job, 0);
    }
    // The first barrier waits for the helpers to wake; the last, for the
    // last window's inner exchanges on one thread.
    if (!Meet(job, t, Waiting::kExpected) || !Shuffle(job, t, check)) {
      return;
    }
    const bool stays = Meet(job, t, Waiting::kExpected);
    if (!StopHere(job, check++) && stays) {
      Chain(job, t);
    }
  } else {
    if (!Unchain(job, t)) {
      return;
    }
    if (job.windows != 0) {
      PlanParts(job, job.windows - 1);
    }
    Report(job, t, job.count, check);
    const bool stays = Meet(job, t, Waiting::kCounts);
    if (!StopHere(job, check++) && stays) {
      Unshuffle(job, t, check);
    }
  }
}

bool RunParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                 const ParallelTuning &tuning, bool encrypt, const CipherProgress *progress,
                 bool *stopped) noexcept {
  if (threads < 2 || count < tuning.min_pixels || count == 0) {
    return false;
  }
  auto job = std::unique_ptr<TeamShare>(new (std::nothrow) TeamShare);
  if (!job) {
    return false;
  }
  job->pixels = pixels;
  job->count = count;
  job->key = key;
  job->encrypt = encrypt;
  job->progress = progress;
  job->report_every = std::max<std::uint32_t>(tuning.report_every, 1);
  job->threads = std::min(threads, kMaxThreads);
  if (!Prepare(*job, tuning)) {
    return false;
  }
  // The tables were sized for the threads asked for; they hold fewer.
  const unsigned members = platform::RunTeam(
      job->threads,
      [&](platform::Team &team) {
        job->team = &team;
        job->threads = team.members();
        job->parts = team.members() * kPartsPerThread;
        job->active.store(team.members(), std::memory_order_relaxed);
        job->start = std::chrono::steady_clock::now();
        job->released = job->start;
        return team.members() > 1;
      },
      [&](unsigned member, platform::Team &) { Work(*job, member); });
  if (members == 0) {
    return false;
  }
  if (stopped != nullptr) {
    *stopped = job->stop_at.load(std::memory_order_relaxed) != UINT64_MAX;
  }
  return true;
}

} // namespace

} // namespace parallel

bool PixelEncryptParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                          unsigned threads, const ParallelTuning &tuning,
                          const CipherProgress *progress, bool *stopped) noexcept {
  return parallel::RunParallel(pixels, count, key, threads, tuning, true, progress, stopped);
}

bool PixelDecryptParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                          unsigned threads, const ParallelTuning &tuning,
                          const CipherProgress *progress, bool *stopped) noexcept {
  return parallel::RunParallel(pixels, count, key, threads, tuning, false, progress, stopped);
}

} // namespace vantorell::detail
