// encrypt and decrypt: one file, or a batch in parallel on a pool of threads.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "common/status.hpp"
#include "common/utf.hpp"
#include "vantorell/vantorell.h"

namespace fs = std::filesystem;

namespace vantorell::cli {

namespace {

using Export = std::int32_t (*)(const vantorell_char16 *, const vantorell_char16 *);

struct Job {
  std::string source;
  std::string destination;
  std::uintmax_t bytes = 0;
};

struct Failure {
  std::string file;
  std::string reason;
};

// Names the file that a result code is about.
const std::string &Culprit(std::int32_t code, const Job &job) {
  return code == VANTORELL_E_DESTINATION ? job.destination : job.source;
}

// Runs one job through an export. Returns nothing on success, else the failure.
std::optional<Failure> RunJob(Export operation, const Job &job) {
  const auto source = Utf8ToUtf16(job.source);
  if (!source) {
    return Failure{job.source, "path is not valid UTF-8"};
  }
  const auto destination = Utf8ToUtf16(job.destination);
  if (!destination) {
    return Failure{job.destination, "path is not valid UTF-8"};
  }
  const std::int32_t code =
      operation(reinterpret_cast<const vantorell_char16 *>(source->c_str()),
                reinterpret_cast<const vantorell_char16 *>(destination->c_str()));
  if (code == VANTORELL_OK) {
    return std::nullopt;
  }
  if (code == VANTORELL_E_KEY) {
    return Failure{KeyFileName(), StatusMessage(code)};
  }
  return Failure{Culprit(code, job), StatusMessage(code)};
}

bool IsBmpName(const fs::path &path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".bmp";
}

class Progress {
public:
  Progress(std::size_t total, std::uintmax_t total_bytes)
      : enabled_(::isatty(STDERR_FILENO) == 1), total_(total), total_bytes_(total_bytes),
        start_(std::chrono::steady_clock::now()) {}

  void Done(std::uintmax_t bytes) {
    std::lock_guard lock(mutex_);
    ++done_;
    done_bytes_ += bytes;
    if (!enabled_) {
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_bytes_) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total_bytes_ - done_bytes_) / rate : 0;
    constexpr std::size_t kBar = 30;
    const std::size_t filled = total_ == 0 ? kBar : kBar * done_ / total_;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files  %.1f MB/s  %.0fs left ",
                 std::string(filled, '#').c_str(), std::string(kBar - filled, ' ').c_str(), done_,
                 total_, rate / 1e6, left);
    if (done_ == total_) {
      std::fputc('\n', stderr);
    }
  }

private:
  std::mutex mutex_;
  bool enabled_;
  std::size_t total_;
  std::uintmax_t total_bytes_;
  std::size_t done_ = 0;
  std::uintmax_t done_bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
};

int RunBatch(Export operation, const std::string &outdir, const std::vector<std::string> &inputs,
             bool recursive, unsigned jobs_wanted) {
  std::vector<Failure> failures;
  std::vector<Job> jobs;
  std::map<std::string, std::string> claimed; // output -> the input that took it
  auto add = [&](const fs::path &source, const fs::path &relative) {
    Job job{source.string(), (fs::path(outdir) / relative).lexically_normal().string(), 0};
    std::error_code ec;
    job.bytes = fs::file_size(source, ec);
    const auto [it, fresh] = claimed.emplace(job.destination, job.source);
    if (!fresh) {
      failures.push_back({job.source, "would overwrite " + job.destination +
                                          ", already written from " + it->second});
      return;
    }
    jobs.push_back(std::move(job));
  };
  for (const std::string &input : inputs) {
    std::error_code ec;
    const fs::path path(input);
    if (fs::is_directory(path, ec)) {
      if (!recursive) {
        failures.push_back({input, "is a folder (use -r to take folders)"});
        continue;
      }
      const fs::path base = path.lexically_normal().filename().empty()
                                ? path.lexically_normal().parent_path().filename()
                                : path.lexically_normal().filename();
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(path, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && IsBmpName(it->path())) {
          found.push_back(it->path());
        }
      }
      if (ec) {
        failures.push_back({input, "cannot list the folder: " + ec.message()});
      }
      std::sort(found.begin(), found.end());
      for (const fs::path &file : found) {
        add(file, base / file.lexically_relative(path));
      }
    } else {
      add(path, path.filename());
    }
  }
  // Make every output folder first, so that the workers only run the exports.
  for (auto it = jobs.begin(); it != jobs.end();) {
    std::error_code ec;
    fs::create_directories(fs::path(it->destination).parent_path(), ec);
    if (ec) {
      failures.push_back({fs::path(it->destination).parent_path().string(),
                          "cannot create the folder: " + ec.message()});
      it = jobs.erase(it);
    } else {
      ++it;
    }
  }

  const std::size_t refused = failures.size();
  std::uintmax_t total_bytes = 0;
  for (const Job &job : jobs) {
    total_bytes += job.bytes;
  }
  Progress progress(jobs.size(), total_bytes);
  std::atomic<std::size_t> next{0};
  std::mutex failures_mutex;
  auto worker = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      auto failure = RunJob(operation, jobs[i]);
      if (failure) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(*failure));
      }
      progress.Done(jobs[i].bytes);
    }
  };
  const unsigned count =
      std::max(1u, std::min<unsigned>(jobs_wanted, static_cast<unsigned>(jobs.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < count; ++t) {
    pool.emplace_back(worker);
  }
  worker();
  for (std::thread &thread : pool) {
    thread.join();
  }
  if (failures.empty()) {
    return 0;
  }
  std::fprintf(stderr, "vantorell: %zu of %zu files failed:\n", failures.size(),
               jobs.size() + refused);
  for (const Failure &failure : failures) {
    std::fprintf(stderr, "  %s: %s\n", failure.file.c_str(), failure.reason.c_str());
  }
  return kExitFailure;
}

} // namespace

int RunTransform(bool encrypt, const std::vector<std::string> &args) {
  const Export operation = encrypt ? BMPEncrypt : BMPDecrypt;
  std::optional<std::string> outdir;
  bool recursive = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "-o" || arg == "--jobs") {
      if (i + 1 == args.size()) {
        return UsageError(arg + " needs a value");
      }
      const std::string &value = args[++i];
      if (arg == "-o") {
        outdir = value;
      } else {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || n == 0 || n > 4096) {
          return UsageError("--jobs takes a number from 1 to 4096");
        }
        jobs = static_cast<unsigned>(n);
      }
    } else if (arg == "-r") {
      recursive = true;
    } else if (arg == "--") {
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (outdir) {
    if (files.empty()) {
      return UsageError("no files to process");
    }
    return RunBatch(operation, *outdir, files, recursive, jobs);
  }
  if (files.size() != 2 || recursive) {
    return UsageError(std::string(encrypt ? "encrypt" : "decrypt") +
                      " takes SOURCE DESTINATION, or -o OUTDIR FILE...");
  }
  const auto failure = RunJob(operation, Job{files[0], files[1], 0});
  return failure ? Fail(failure->file, failure->reason) : 0;
}

} // namespace vantorell::cli
