// Batches (-o OUTDIR): the planned files run side by side on a team of
// workers, with a progress bar on a terminal (progress.hpp); the plan is in
// batch_plan.hpp.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "batch_plan.hpp"
#include "progress.hpp"
#include "transform.hpp"
#include "vantorell/api.h"

namespace vantorell::cli {

namespace {

// Blocks below this size are kept in the process when freed.
constexpr std::uint64_t kKeptBlockBytes = std::uint64_t{32} << 20;

// Keeps freed pixel blocks in the process between files, so that a worker's
// next file reuses pages that are already mapped instead of faulting in and
// zeroing fresh ones (48 images of 1600 x 1200: half the page faults).
void KeepFreedMemory() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptBlockBytes));
  (void)::mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

// Takes and frees a block as large as the largest file and its buffers, so
// that the worker's heap has grown (and its pages have their advice) before
// any worker starts: both lock the process's address space against every
// other thread's page faults, which held the first files back.
void ReserveWorkerMemory(std::uint64_t largest_file) {
  const std::uint64_t bytes = largest_file + (std::uint64_t{4} << 20);
  if (bytes < kKeptBlockBytes) {
    vantorell_reserve_memory(bytes);
  }
}

// Prints what was skipped and what failed. Returns the exit status.
int Summarize(Plan &plan) {
  const std::size_t total = plan.inputs;
  if (plan.skipped > 0) {
    std::fprintf(stderr, "vantorell: %zu of %zu files skipped: their output exists\n", plan.skipped,
                 total);
  }
  if (plan.failures.empty()) {
    return 0;
  }
  std::stable_sort(plan.failures.begin(), plan.failures.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  PrintFailure(
      HostFailure(VANTORELL_E_SOURCE, {},
                  std::to_string(plan.failed) + " of " + std::to_string(total) + " files failed:"));
  for (const auto &entry : plan.failures) {
    std::fprintf(stderr, "  %s\n", entry.second.text.c_str());
  }
  return kExitFailure;
}

} // namespace

int RunBatch(const TransformArgs &args, const vantorell_key &key) {
  std::vector<std::string> listed;
  if (args.files_from) {
    if (const auto failure = ReadList(args, listed)) {
      PrintFailure(*failure);
      return kExitFailure;
    }
  }

  const unsigned cores = args.jobs != 0 ? args.jobs : vantorell_default_threads();
  Progress refusals(false, 0, 0);
  Plan plan = PlanBatch(args, listed, refusals);
  if (!plan.own_outputs.empty()) {
    for (const std::string &source : plan.own_outputs) {
      PrintFailure(HostFailure(VANTORELL_E_ARGUMENT, source,
                               "its output under " + QuoteName(*args.output_dir) +
                                   " is the file itself, which the batch would replace: give -o "
                                   "a folder outside the inputs"));
    }
    PrintFailure(HostFailure(VANTORELL_E_ARGUMENT, {},
                             "nothing done: " + std::to_string(plan.own_outputs.size()) +
                                 " files are their own outputs"));
    return kExitFailure;
  }
  if (plan.stale_removed > 0) {
    std::fprintf(stderr, "vantorell: removed %zu temporary files left by runs that ended\n",
                 plan.stale_removed);
  }
  std::vector<BatchFile> &files = plan.files;
  const bool draw = args.progress && ::isatty(STDERR_FILENO) == 1 && !files.empty();
  if (draw || cores > 1) {
    MeasureFiles(files);
  }
  std::uint64_t total_bytes = 0;
  std::uint64_t largest = 0;
  for (const BatchFile &job : files) {
    total_bytes += job.bytes;
    largest = std::max(largest, job.bytes);
  }
  if (cores > 1) {
    KeepFreedMemory();
  }

  Progress progress(draw, files.size(), total_bytes);
  // Warnings about single files (a decryption that looks like noise) go above the bar.
  TransformArgs file_args = args;
  file_args.warn = [&progress](const std::string &line) { progress.Print(line); };
  file_args.progress = false; // the batch's bar, not one for each file
  std::mutex failures_mutex;
  std::atomic<std::size_t> next{0};
  // Threads lent to the files now running. A file takes a share of the cores
  // that no running file holds, split over the files still to start: one
  // each while many remain, more for the last few.
  std::atomic<unsigned> lent{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const std::size_t remaining = files.size() - i;
      unsigned busy = lent.load();
      unsigned threads = 1;
      do {
        const unsigned spare = cores > busy ? cores - busy : 0;
        threads = std::max(1u, static_cast<unsigned>(spare / remaining));
      } while (!lent.compare_exchange_weak(busy, busy + threads));
      auto failure = TransformFile(file_args, key, files[i].source, files[i].destination, threads);
      lent.fetch_sub(threads);
      if (failure) {
        progress.Print(FailureLine(*failure));
        std::lock_guard lock(failures_mutex);
        ++plan.failed;
        plan.failures.emplace_back(files[i].order, std::move(*failure));
      }
      progress.Done(files[i].bytes);
    }
  };
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(cores, files.size()));
  // The library's workers run the files: the same threads that the files'
  // own stages take when they are idle, so no more run than there are CPUs.
  struct Batch {
    decltype(worker) &run;
    std::uint64_t largest;
  } batch{worker, largest};
  (void)vantorell_run_workers(
      count,
      [](void *context, std::uint32_t, std::uint32_t workers) {
        const Batch &b = *static_cast<const Batch *>(context);
        if (workers > 1) {
          ReserveWorkerMemory(b.largest);
        }
        b.run();
      },
      &batch);
  progress.Finish();

  return Summarize(plan);
}

} // namespace vantorell::cli
