// The cipher on many threads, byte for byte the one-thread cipher: the
// shuffle in windows whose exchanges are cut into regions that share no
// pixel, then the chain in blocks. docs/design.md proves that every pixel
// ends where the one-thread cipher puts it.
#include "cipher/cipher_parallel.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <atomic>

#include "platform/parallel.hpp"

namespace vantorell::detail {

namespace {

template <class T> std::unique_ptr<T[]> TryAllocate(std::size_t count) noexcept {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Everything the threads of one call share.
struct Job {
  std::uint8_t *pixels = nullptr;
  std::uint32_t count = 0;
  CipherKey key;
  bool encrypt = true;
  unsigned threads = 1;
  // The finished part is cut into this many regions, which the threads take
  // in turn: a thread that the machine holds back takes fewer.
  unsigned regions = 1;
  platform::Team *team = nullptr;

  // Window w holds the exchanges at positions [bounds[w], bounds[w + 1]).
  std::unique_ptr<std::uint32_t[]> bounds;
  std::size_t windows = 0;
  // Partners of one window by position, while it is planned.
  std::unique_ptr<std::uint32_t[]> partners;
  // Planned windows, by w % 3: exchanges sorted by the thread that planned
  // them, then by group (region 0..regions-1, or inner = regions), in
  // ascending position; [first, last) of each (planner, group).
  std::unique_ptr<Pair[]> lists[3];
  std::unique_ptr<std::uint32_t[]> first[3];
  std::unique_ptr<std::uint32_t[]> last[3];
  // Per window: the next region to take; encrypting, whether the exchanges
  // before it (the previous window's inner ones) are done; decrypting, how
  // many of its late regions are still to finish.
  std::unique_ptr<std::atomic<std::uint32_t>[]> claims;
  std::unique_ptr<std::atomic<std::uint32_t>[]> before_done;
  std::unique_ptr<std::atomic<std::uint32_t>[]> late_left;
  // Per thread: the XOR of its chain block, or the cipher pixel before its
  // unchain block.
  std::unique_ptr<std::uint32_t[]> carry;
  // Reports, from thread 0 only, before a barrier. A report that asks to
  // stop names the check that follows that barrier: every thread numbers its
  // checks alike, so all leave at that one, and a thread still at the check
  // before (the store may come while it gets there) goes on as it must.
  const CipherProgress *progress = nullptr;
  std::uint64_t report_every = 1;
  std::uint64_t reported = 0;
  std::atomic<std::uint64_t> stop_at{UINT64_MAX};

  [[nodiscard]] std::uint32_t Split(std::uint32_t from, std::uint32_t to, unsigned part) const {
    return from + static_cast<std::uint32_t>(std::uint64_t{to - from} * part / threads);
  }
  // Region of r < s in window w: r * regions / s, without a division. It
  // never decreases with r, and is below regions for every r < s.
  [[nodiscard]] std::uint64_t Scale(std::size_t w) const {
    return (std::uint64_t{regions} << 32) / bounds[w];
  }
  // The first region of window w that reaches into the previous window (or,
  // for window 0, the positions below it): it and those above wait for the
  // exchanges that lie inside the previous window when encrypting, and go
  // before them when decrypting.
  [[nodiscard]] unsigned FirstLate(std::size_t w) const {
    const std::uint64_t previous = w == 0 ? 0 : bounds[w - 1];
    return static_cast<unsigned>((previous * Scale(w)) >> 32);
  }
  [[nodiscard]] std::size_t Slot(unsigned planner, unsigned group) const {
    return std::size_t{planner} * (regions + 1) + group;
  }
};

// Thread 0, before the barrier ahead of check `check`: reports `done` when
// enough has been done since the last report.
void Report(Job &job, unsigned t, std::uint64_t done, std::uint64_t check) noexcept {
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
[[nodiscard]] bool StopHere(const Job &job, std::uint64_t check) noexcept {
  return job.stop_at.load(std::memory_order_relaxed) <= check;
}

// Plans thread t's part of window w: partners from the keystream, then the
// exchanges sorted by group into the window's list.
void Plan(Job &job, std::size_t w, unsigned t) noexcept {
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

// Runs group g of window w: ascending for encryption, descending for decryption.
void Run(Job &job, std::size_t w, unsigned g) noexcept {
  const std::size_t buffer = w % 3;
  const std::uint32_t *first = job.first[buffer].get();
  const std::uint32_t *last = job.last[buffer].get();
  const Pair *list = job.lists[buffer].get();
  std::size_t steps = 0;
  for (unsigned c = 0; c < job.threads; ++c) {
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
    unsigned c = job.threads - 1;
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

// The exchanges below the first window, on one thread: ascending positions
// for encryption, descending for decryption.
void RunFirstPositions(Job &job) noexcept {
  const std::uint32_t end = job.windows != 0 ? job.bounds[0] : job.count;
  if (end < 2) {
    return;
  }
  const std::uint32_t steps = end - 1;
  if (job.encrypt) {
    std::uint32_t j = 1;
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count - 1);
    ExchangePairs(job.pixels, steps, [&] {
      const Pair pair{j, word % (j + 1)};
      ++j;
      word = XorShift32Prev(word);
      return pair;
    });
  } else {
    std::uint32_t j = end - 1;
    std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count - j);
    ExchangePairs(job.pixels, steps, [&] {
      const Pair pair{j, word % (j + 1)};
      --j;
      word = XorShift32Next(word);
      return pair;
    });
  }
}

// The exchanges just below window w (w = windows: below the end): the inner
// ones of window w - 1, or for window 0 those below the first window.
void RunBelow(Job &job, std::size_t w) noexcept {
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
template <class Before> void TakeRegions(Job &job, std::size_t w, Before before) noexcept {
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
        platform::WaitWhile(job.before_done[w], 0u);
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

// The shuffle; window 0 is planned before it starts. Each thread plans its
// part of the next window before taking regions, so that a thread that was
// held back planning takes fewer.
void Shuffle(Job &job, unsigned t, std::uint64_t &check) noexcept {
  const std::size_t windows = job.windows;
  for (std::size_t w = 0; w < windows; ++w) {
    if (w + 1 < windows) {
      Plan(job, w + 1, t);
    }
    TakeRegions(job, w, [&] { RunBelow(job, w); });
    Report(job, t, job.bounds[w + 1], check);
    job.team->ArriveAndWait();
    if (StopHere(job, check++)) {
      return;
    }
  }
  if (t == 0) {
    RunBelow(job, windows);
  }
}

// The unshuffle; the top window is planned before it starts. The partners
// by position are shared, so each phase plans one window.
void Unshuffle(Job &job, unsigned t, std::uint64_t &check) noexcept {
  const std::size_t windows = job.windows;
  if (windows != 0) {
    if (t == 0) {
      RunBelow(job, windows);
    }
    if (windows >= 2) {
      Plan(job, windows - 2, t);
    }
    job.team->ArriveAndWait();
  }
  for (std::size_t w = windows; w-- > 0;) {
    if (w >= 2) {
      Plan(job, w - 2, t);
    }
    TakeRegions(job, w, [&] { RunBelow(job, w); });
    Report(job, t, std::uint64_t{job.count} * 2 - job.bounds[w], check);
    job.team->ArriveAndWait();
    if (StopHere(job, check++)) {
      return;
    }
  }
  if (windows == 0 && t == 0) {
    RunBelow(job, 0);
  }
}

void Chain(Job &job, unsigned t) noexcept {
  const std::uint32_t a = job.Split(0, job.count, t);
  const std::uint32_t b = job.Split(0, job.count, t + 1);
  const std::uint32_t start = XorShift32Jump(job.key.keystream_seed, job.count + a); // K[N+a]
  std::uint32_t word = start;
  std::uint32_t sum = 0;
  for (std::uint32_t j = a; j < b; ++j) {
    sum ^= LoadPixel(job.pixels + std::size_t{j} * 3) ^ Lanes(word);
    word = XorShift32Next(word);
  }
  job.carry[t] = sum;
  job.team->ArriveAndWait();
  std::uint32_t previous = InitialChainPixel(job.key);
  for (unsigned c = 0; c < t; ++c) {
    previous ^= job.carry[c];
  }
  word = start;
  for (std::uint32_t j = a; j < b; ++j) {
    std::uint8_t *p = job.pixels + std::size_t{j} * 3;
    previous ^= LoadPixel(p) ^ Lanes(word);
    StorePixel(p, previous);
    word = XorShift32Next(word);
  }
}

// Unchain; the caller's barrier follows it.
void Unchain(Job &job, unsigned t) noexcept {
  const std::uint32_t a = job.Split(0, job.count, t);
  const std::uint32_t b = job.Split(0, job.count, t + 1);
  job.carry[t] =
      a == 0 ? InitialChainPixel(job.key) : LoadPixel(job.pixels + (std::size_t{a} - 1) * 3);
  job.team->ArriveAndWait();
  std::uint32_t previous = job.carry[t];
  std::uint32_t word = XorShift32Jump(job.key.keystream_seed, job.count + a); // K[N+a]
  for (std::uint32_t j = a; j < b; ++j) {
    std::uint8_t *p = job.pixels + std::size_t{j} * 3;
    const std::uint32_t cipher = LoadPixel(p);
    StorePixel(p, cipher ^ previous ^ Lanes(word));
    previous = cipher;
    word = XorShift32Next(word);
  }
}

void Work(Job &job, unsigned t) noexcept {
  std::uint64_t check = 0;
  if (job.encrypt) {
    if (job.windows != 0) {
      Plan(job, 0, t);
    }
    job.team->ArriveAndWait();
    Shuffle(job, t, check);
    job.team->ArriveAndWait();
    if (!StopHere(job, check++)) {
      Chain(job, t);
    }
  } else {
    Unchain(job, t);
    if (job.windows != 0) {
      Plan(job, job.windows - 1, t);
    }
    Report(job, t, job.count, check);
    job.team->ArriveAndWait();
    if (!StopHere(job, check++)) {
      Unshuffle(job, t, check);
    }
  }
}

// Sizes the windows and takes the working memory; false when it cannot be had.
bool Prepare(Job &job, const ParallelTuning &tuning) noexcept {
  const std::uint32_t start = std::clamp<std::uint32_t>(tuning.first_window, 1, job.count);
  const std::uint32_t divisor = std::max<std::uint32_t>(tuning.window_divisor, 1);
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
  const std::size_t slots = std::size_t{job.threads} * (job.regions + 1);
  job.bounds = TryAllocate<std::uint32_t>(windows + 1);
  job.partners = TryAllocate<std::uint32_t>(widest);
  job.carry = TryAllocate<std::uint32_t>(job.threads);
  job.claims.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.before_done.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  job.late_left.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows + 1]());
  if (!job.bounds || !job.partners || !job.carry || !job.claims || !job.before_done ||
      !job.late_left) {
    return false;
  }
  for (auto &list : job.lists) {
    list = TryAllocate<Pair>(widest);
  }
  for (std::size_t buffer = 0; buffer < 3; ++buffer) {
    job.first[buffer] = TryAllocate<std::uint32_t>(slots);
    job.last[buffer] = TryAllocate<std::uint32_t>(slots);
    if (!job.lists[buffer] || !job.first[buffer] || !job.last[buffer]) {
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

bool RunParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key, unsigned threads,
                 const ParallelTuning &tuning, bool encrypt, const CipherProgress *progress,
                 bool *stopped) noexcept {
  if (threads < 2 || count < tuning.min_pixels || count == 0) {
    return false;
  }
  auto job = std::unique_ptr<Job>(new (std::nothrow) Job);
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

bool PixelEncryptParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                          unsigned threads, const ParallelTuning &tuning,
                          const CipherProgress *progress, bool *stopped) noexcept {
  return RunParallel(pixels, count, key, threads, tuning, true, progress, stopped);
}

bool PixelDecryptParallel(std::uint8_t *pixels, std::uint32_t count, const CipherKey &key,
                          unsigned threads, const ParallelTuning &tuning,
                          const CipherProgress *progress, bool *stopped) noexcept {
  return RunParallel(pixels, count, key, threads, tuning, false, progress, stopped);
}

} // namespace vantorell::detail
