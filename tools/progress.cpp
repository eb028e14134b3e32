/*
 * Keeps one status line on stderr current while other threads work. Workers only bump atomic
 * counters; a painter thread reads them every 100 ms and rewrites the line in place. The mutex
 * keeps the painter's, Print()'s and Finish()'s output from mixing, and guards the stop flag that
 * ends the painter.
 */
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <sys/ioctl.h>
#include <unistd.h>

namespace vantorell::cli {

namespace {

// The width of the terminal on stderr, or 80 when it does not say.
std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

} // namespace

// Here total_bytes_ and done_bytes_ count units of work, not bytes.
Progress::Progress(bool draw, OneFile file)
    : draw_(draw), one_file_(true), total_(1), total_bytes_(file.total_work),
      start_(std::chrono::steady_clock::now()) {
  Start();
}

Progress::Progress(bool draw, std::size_t total, std::uint64_t total_bytes)
    : draw_(draw), total_(total), total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()) {
  Start();
}

void Progress::Start() {
  if (draw_) {
    std::lock_guard lock(mutex_);
    Draw();
    // Without a thread for it, the bar is drawn at the start, on failures and at the end.
    try {
      // Paint() first waits for the mutex held here, so the first bar is out before it runs.
      painter_ = std::thread([this] { Paint(); });
    } catch (const std::system_error &) {
    }
  }
}

void Progress::Print(const std::string &line) {
  std::lock_guard lock(mutex_);
  const std::string text = (draw_ ? "\r\033[K" : "") + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (draw_) {
    Draw();
  }
}

void Progress::Finish() {
  // Also ends a second call, such as the destructor's after an explicit Finish().
  if (!draw_) {
    return;
  }
  {
    // The lock must be released before join(), because Paint() needs it to see stop_ and return.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (painter_.joinable()) {
    painter_.join();
  }
  std::lock_guard lock(mutex_);
  Draw();
  std::fputc('\n', stderr);
  draw_ = false;
}

void Progress::Paint() {
  std::unique_lock lock(mutex_);
  // The mutex is free during the wait and held again for Draw().
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
    Draw();
  }
}

// Callers hold mutex_.
void Progress::Draw() const {
  const std::size_t done = done_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = done_bytes_.load(std::memory_order_relaxed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::size_t width = TerminalWidth() - 1; // the last column would wrap
  char text[128];
  std::string head = std::to_string(done) + "/" + std::to_string(total_) + " files";
  std::string tail;
  if (one_file_) {
    const std::uint64_t percent =
        total_bytes_ == 0 ? 100 : std::min<std::uint64_t>(100, bytes * 100 / total_bytes_);
    head = std::to_string(percent) + "%";
  } else if (seconds >= 1.0 && done >= 3 && bytes > 0) {
    // 50,000,000 bytes in 2 s give 25.0 MB/s; with 100,000,000 bytes left, that is 4 s. The test
    // for bytes > 0 keeps the rate from being a zero divisor.
    const double rate = static_cast<double>(bytes) / seconds;
    std::snprintf(text, sizeof text, " %.1f MB/s", rate / 1e6);
    tail = text;
    if (done < total_ && total_bytes_ > bytes) {
      std::snprintf(text, sizeof text, ", %.0f s left",
                    static_cast<double>(total_bytes_ - bytes) / rate);
      tail += text;
    }
  }
  if (head.size() + tail.size() > width) {
    tail.clear();
  }
  std::string line = "\r";
  line.append(head, 0, width);
  constexpr std::size_t kBarMin = 10, kBarMax = 40;
  // The 3 is for " [" and "]". With width 30 and "3/12 files" alone, the bar is 30 - 10 - 3 = 17
  // wide and 17 * 3 / 12 = 4 are filled.
  if (width >= head.size() + tail.size() + 3 + kBarMin) {
    const std::size_t bar = std::min(kBarMax, width - head.size() - tail.size() - 3);
    const std::size_t filled =
        one_file_
            ? static_cast<std::size_t>(
                  total_bytes_ == 0 ? bar : bar * std::min(bytes, total_bytes_) / total_bytes_)
        : total_ == 0 ? bar
                      : bar * done / total_;
    line += " [";
    line.append(filled, '#');
    line.append(bar - filled, ' ');
    line += ']';
  }
  // Erases what a longer previous line left behind.
  line += tail + "\033[K";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace vantorell::cli
