// The command line's one progress bar on a terminal: files of a batch, with
// failures printed above it, or the work of one large file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vantorell::cli {

// Counts finished files without a lock; when drawing, a thread of its own
// redraws the bar ten times a second and failures are printed above it.
class Progress {
public:
  // A batch of `total` files, `total_bytes` in all.
  Progress(bool draw, std::size_t total, std::uint64_t total_bytes);

  // One file whose work is `total_work` units, from the library's reports.
  struct OneFile {
    std::uint64_t total_work;
  };
  Progress(bool draw, OneFile file);
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  ~Progress() { Finish(); }

  void Done(std::uint64_t bytes) noexcept {
    done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    done_.fetch_add(1, std::memory_order_relaxed);
  }

  // One file: `done` of its units of work are done.
  void Worked(std::uint64_t done) noexcept { done_bytes_.store(done, std::memory_order_relaxed); }

  // Prints one line on stderr, above the bar when there is one.
  void Print(const std::string &line);

  // Stops redrawing and leaves the bar in its final state on its own line.
  void Finish();

private:
  void Start();
  void Paint();

  // Draws "DONE/TOTAL files [###   ] RATE MB/s, T s left" within the width;
  // the rate and the time left only once they rest on a second and a few files.
  void Draw() const;

  bool draw_;
  const bool one_file_ = false; // a percentage of the work, without a rate
  const std::size_t total_;
  const std::uint64_t total_bytes_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> done_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread painter_; // not joinable when the system granted no thread
};

} // namespace vantorell::cli
