// Batches (-o OUTDIR): many files into one output tree, side by side on a pool
// of workers, with a progress bar on a terminal.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli.hpp"
#include "common/utf.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"

namespace fs = std::filesystem;

namespace vantorell::cli {

namespace {

struct Job {
  std::string source;
  std::string destination;
  std::uint64_t bytes = 0; // 0 when the size is unknown (the run then says why)
  std::size_t order = 0;   // place in the input, for the summary
};

// Images are taken from folders by name: *.bmp and *.png in any case.
bool IsImageName(const fs::path &path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".bmp" || ext == ".png";
}

// The shard of an output name: FNV-1a (64 bits) of its name relative to
// OUTDIR, with '/' between folders, so that every machine given the same
// inputs splits them the same way, whatever their order or OUTDIR.
unsigned ShardOf(const fs::path &relative, unsigned count) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : relative.generic_string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<unsigned>(hash % count);
}

// The width of the terminal on stderr, or 80 when it does not say.
std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// Counts finished files without a lock; when drawing, a thread of its own
// redraws the bar ten times a second and failures are printed above it.
class Progress {
public:
  Progress(bool draw, std::size_t total, std::uint64_t total_bytes)
      : draw_(draw), total_(total), total_bytes_(total_bytes),
        start_(std::chrono::steady_clock::now()) {
    if (draw_) {
      std::lock_guard lock(mutex_);
      Draw();
      try {
        painter_ = std::thread([this] { Paint(); });
      } catch (const std::system_error &) {
        // No thread for it: the bar is drawn at the start, on failures and at the end.
      }
    }
  }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  ~Progress() { Finish(); }

  void Done(std::uint64_t bytes) noexcept {
    done_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    done_.fetch_add(1, std::memory_order_relaxed);
  }

  // Prints one line on stderr, above the bar when there is one.
  void Print(const std::string &line) {
    std::lock_guard lock(mutex_);
    const std::string text = (draw_ ? "\r\033[K" : "") + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (draw_) {
      Draw();
    }
  }

  // Stops redrawing and leaves the bar in its final state on its own line.
  void Finish() {
    if (!draw_) {
      return;
    }
    {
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

private:
  void Paint() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      Draw();
    }
  }

  // Draws "DONE/TOTAL files [###   ] RATE MB/s, T s left" within the width;
  // the rate and the time left only once they rest on a second and a few files.
  void Draw() const {
    const std::size_t done = done_.load(std::memory_order_relaxed);
    const std::uint64_t bytes = done_bytes_.load(std::memory_order_relaxed);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::size_t width = TerminalWidth() - 1; // the last column would wrap
    char text[128];
    std::string head = std::to_string(done) + "/" + std::to_string(total_) + " files";
    std::string tail;
    if (seconds >= 1.0 && done >= 3 && bytes > 0) {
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
    std::string line = "\r" + head.substr(0, width);
    constexpr std::size_t kBarMin = 10, kBarMax = 40;
    if (width >= head.size() + tail.size() + 3 + kBarMin) {
      const std::size_t bar = std::min(kBarMax, width - head.size() - tail.size() - 3);
      const std::size_t filled = total_ == 0 ? bar : bar * done / total_;
      line += " [" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]";
    }
    line += tail + "\033[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  bool draw_;
  const std::size_t total_;
  const std::uint64_t total_bytes_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> done_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread painter_;
};

// Adds the inputs that --files-from names, one a line or NUL-ended with -0, to
// `out`. Line ends may be CRLF. Returns the failure when the list cannot be read.
[[nodiscard]] std::optional<Failure> ReadList(const TransformArgs &args,
                                              std::vector<std::string> &out) {
  const std::string &name = *args.files_from;
  const bool standard_input = name == "-";
  Failure failure{Status::Source, standard_input ? "standard input" : name,
                  "cannot read the list of files", 0};
  std::FILE *file = standard_input ? stdin : std::fopen(name.c_str(), "rb");
  if (file == nullptr) {
    failure.system_error = errno;
    return failure;
  }
  std::string text;
  char block[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    text.append(block, got);
  }
  if (std::ferror(file) != 0) {
    failure.system_error = errno;
  }
  if (!standard_input) {
    std::fclose(file);
  }
  if (failure.system_error != 0) {
    return failure;
  }
  const char end = args.null_separated ? '\0' : '\n';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) {
      stop = text.size();
    }
    std::string entry = text.substr(at, stop - at);
    if (!args.null_separated && !entry.empty() && entry.back() == '\r') {
      entry.pop_back();
    }
    if (!entry.empty()) {
      out.push_back(std::move(entry));
    }
    at = stop + 1;
  }
  return std::nullopt;
}

// The output name of a file under OUTDIR: a relative path from a list keeps
// its folders (as `find DIR` prints them), anything else gives its name only.
fs::path RelativeName(const fs::path &path, bool from_list) {
  const fs::path normal = path.lexically_normal();
  if (from_list && normal.is_relative() && !normal.empty() && *normal.begin() != "..") {
    return normal;
  }
  return path.filename();
}

// Everything before the run: the inputs expanded, the shard taken, the
// collisions, existing outputs and folders dealt with.
struct Plan {
  std::vector<Job> jobs;
  std::vector<std::pair<std::size_t, Failure>> failures; // with the input's place
  std::size_t inputs = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0; // files, where a folder that cannot be made fails all of its files
};

class Planner {
public:
  Planner(const TransformArgs &args, Progress &report)
      : output_dir_(NodeOf(*args.output_dir)), args_(args), report_(report) {}

  void Refuse(Failure failure) {
    report_.Print("vantorell: " + FailureText(failure));
    ++plan_.failed;
    plan_.failures.emplace_back(plan_.inputs++, std::move(failure));
  }

  void Add(const fs::path &source, const fs::path &relative) {
    if (args_.shard && ShardOf(relative, args_.shard->second) != args_.shard->first) {
      return;
    }
    Job job{source.string(), (fs::path(*args_.output_dir) / relative).lexically_normal().string(),
            0, 0};
    const auto [it, fresh] = claimed_.emplace(job.destination, job.source);
    if (!fresh) {
      Refuse(Failure{Status::Argument, job.source,
                     "would overwrite " + QuoteName(job.destination) + ", already written from " +
                         QuoteName(it->second),
                     0});
      return;
    }
    std::error_code ec;
    if (SameFile(job.source, job.destination)) {
      own_outputs_.push_back(job.source);
      return;
    }
    if (args_.skip_existing && fs::exists(fs::symlink_status(job.destination, ec))) {
      ++plan_.inputs;
      ++plan_.skipped;
      return;
    }
    job.order = plan_.inputs++;
    plan_.jobs.push_back(std::move(job));
  }

  void Input(const std::string &input, bool from_list) {
    std::error_code ec;
    const fs::path path(input);
    if (input == "-") {
      Refuse(Failure{Status::Argument, input,
                     "standard input is not a batch input (use --files-from - for a list)", 0});
      return;
    }
    if (!fs::is_directory(path, ec)) {
      Add(path, RelativeName(path, from_list));
      return;
    }
    if (!args_.recursive) {
      Refuse(Failure{Status::Source, input, "is a folder (use -r to take folders)", 0});
      return;
    }
    // The folder's own name heads its tree under OUTDIR ("." gives none).
    const fs::path normal = path.lexically_normal();
    fs::path base = normal.filename().empty() ? normal.parent_path().filename() : normal.filename();
    if (base == "." || base == "..") {
      base.clear();
    }
    if (from_list && RelativeName(normal, true) == normal && normal != ".") {
      base = normal;
    }
    std::vector<fs::path> found;
    auto it = fs::recursive_directory_iterator(path, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // OUTDIR inside the tree holds this batch's outputs, never its inputs:
      // walking it would encrypt them again on every resumed run.
      if (output_dir_ && it->is_directory(ec) && SameNode(it->path(), *output_dir_)) {
        it.disable_recursion_pending();
        continue;
      }
      if (IsImageName(it->path()) && it->is_regular_file(ec)) {
        found.push_back(it->path());
      }
    }
    if (ec) {
      Refuse(Failure{Status::Source, input, "cannot list the folder", ec.value()});
    }
    std::sort(found.begin(), found.end());
    for (const fs::path &file : found) {
      Add(file, base / file.lexically_relative(path));
    }
  }

  // Makes each output folder once, so that the workers only transform. Files
  // whose folder cannot be made fail with it.
  void MakeFolders() {
    std::set<fs::path> folders;
    for (const Job &job : plan_.jobs) {
      folders.insert(fs::path(job.destination).parent_path());
    }
    std::set<fs::path> failed;
    for (const fs::path &folder : folders) {
      std::error_code ec;
      if (!folder.empty() && !fs::create_directories(folder, ec) && ec) {
        failed.insert(folder);
        Failure failure{Status::Destination, folder.string(), "cannot create the folder",
                        ec.value()};
        report_.Print("vantorell: " + FailureText(failure));
        plan_.failures.emplace_back(plan_.inputs, std::move(failure));
      }
    }
    if (failed.empty()) {
      return;
    }
    plan_.failed += std::erase_if(plan_.jobs, [&](const Job &job) {
      return failed.count(fs::path(job.destination).parent_path()) != 0;
    });
  }

  // The sizes, for the bar and for the order: largest first, so that the
  // last files to start are small ones and the workers end together.
  void Measure() {
    for (Job &job : plan_.jobs) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(job.source, ec);
      job.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    }
    std::stable_sort(plan_.jobs.begin(), plan_.jobs.end(),
                     [](const Job &a, const Job &b) { return a.bytes > b.bytes; });
  }

  Plan &plan() { return plan_; }

  // The inputs whose output would be the input itself.
  [[nodiscard]] const std::vector<std::string> &own_outputs() const { return own_outputs_; }

  // Removes the temporaries that killed runs of this host left in the output
  // folders. Returns how many.
  std::size_t RemoveStaleTemporaries() const {
    std::set<std::string> folders;
    for (const Job &job : plan_.jobs) {
      folders.insert(fs::path(job.destination).parent_path().string());
    }
    std::size_t removed = 0;
    for (const std::string &folder : folders) {
      removed += platform::RemoveStaleTemporaries(folder);
    }
    return removed;
  }

private:
  struct Node {
    std::uintmax_t device;
    std::uintmax_t inode;
  };

  static std::optional<Node> NodeOf(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::nullopt;
    }
    return Node{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
  }

  static bool SameNode(const fs::path &path, const Node &node) {
    const auto other = NodeOf(path);
    return other && other->device == node.device && other->inode == node.inode;
  }

  // True when writing `destination` would replace `source`: the same path,
  // or the same file by another name (a link, a hard link, "./").
  static bool SameFile(const std::string &source, const std::string &destination) {
    if (fs::path(source).lexically_normal() == fs::path(destination).lexically_normal()) {
      return true;
    }
    const auto node = NodeOf(source);
    return node && SameNode(destination, *node);
  }

  std::optional<Node> output_dir_; // OUTDIR, when it exists already
  std::vector<std::string> own_outputs_;
  const TransformArgs &args_;
  Progress &report_;
  Plan plan_;
  std::unordered_map<std::string, std::string> claimed_; // output -> the input that took it
};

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
    (void)platform::AllocateLarge(static_cast<std::size_t>(bytes));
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
  std::fprintf(stderr, "vantorell: %zu of %zu files failed:\n", plan.failed, total);
  for (const auto &entry : plan.failures) {
    std::fprintf(stderr, "  %s\n", FailureText(entry.second).c_str());
  }
  return kExitFailure;
}

} // namespace

int RunBatch(const TransformArgs &args, const CipherKey &key) {
  std::vector<std::string> listed;
  if (args.files_from) {
    if (const auto failure = ReadList(args, listed)) {
      std::fprintf(stderr, "vantorell: %s\n", FailureText(*failure).c_str());
      return kExitFailure;
    }
  }

  const unsigned cores =
      args.jobs != 0 ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
  Progress refusals(false, 0, 0);
  Planner planner(args, refusals);
  for (const std::string &input : args.inputs) {
    planner.Input(input, false);
  }
  for (const std::string &input : listed) {
    planner.Input(input, true);
  }
  if (!planner.own_outputs().empty()) {
    for (const std::string &source : planner.own_outputs()) {
      std::fprintf(stderr,
                   "vantorell: %s: its output under %s is the file itself, which the batch would "
                   "replace: give -o a folder outside the inputs\n",
                   QuoteName(source).c_str(), QuoteName(*args.output_dir).c_str());
    }
    std::fprintf(stderr, "vantorell: nothing done: %zu files are their own outputs\n",
                 planner.own_outputs().size());
    return kExitFailure;
  }
  planner.MakeFolders();
  Plan &plan = planner.plan();
  if (const std::size_t removed = planner.RemoveStaleTemporaries(); removed > 0) {
    std::fprintf(stderr, "vantorell: removed %zu temporary files left by runs that ended\n",
                 removed);
  }
  std::vector<Job> &jobs = plan.jobs;
  const bool draw = args.progress && ::isatty(STDERR_FILENO) == 1 && !jobs.empty();
  if (draw || cores > 1) {
    planner.Measure();
  }
  std::uint64_t total_bytes = 0;
  std::uint64_t largest = 0;
  for (const Job &job : jobs) {
    total_bytes += job.bytes;
    largest = std::max(largest, job.bytes);
  }
  if (cores > 1) {
    KeepFreedMemory();
  }

  Progress progress(draw, jobs.size(), total_bytes);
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
    for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
      const std::size_t remaining = jobs.size() - i;
      unsigned busy = lent.load();
      unsigned threads = 1;
      do {
        const unsigned spare = cores > busy ? cores - busy : 0;
        threads = std::max(1u, static_cast<unsigned>(spare / remaining));
      } while (!lent.compare_exchange_weak(busy, busy + threads));
      auto failure = TransformFile(file_args, key, jobs[i].source, jobs[i].destination, threads);
      lent.fetch_sub(threads);
      if (failure) {
        progress.Print("vantorell: " + FailureText(*failure));
        std::lock_guard lock(failures_mutex);
        ++plan.failed;
        plan.failures.emplace_back(jobs[i].order, std::move(*failure));
      }
      progress.Done(jobs[i].bytes);
    }
  };
  const unsigned count = static_cast<unsigned>(std::min<std::size_t>(cores, jobs.size()));
  // The workers start together, once each has made its memory ready and
  // every thread (each maps its stack) is made.
  std::atomic<unsigned> ready{0};
  auto start = [&] {
    if (count > 1) {
      ReserveWorkerMemory(largest);
    }
    ready.fetch_add(1);
    ready.notify_all();
    for (unsigned seen = ready.load(); seen < count; seen = ready.load()) {
      ready.wait(seen);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < count; ++t) {
    try {
      pool.emplace_back([&] {
        start();
        worker();
      });
    } catch (const std::system_error &) {
      // The workers that started take every file; count them.
      ready.fetch_add(count - t);
      ready.notify_all();
      break;
    }
  }
  start();
  worker();
  for (std::thread &thread : pool) {
    thread.join();
  }
  progress.Finish();

  return Summarize(plan);
}

} // namespace vantorell::cli
