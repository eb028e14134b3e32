// Counts the process's threads (/proc/self/task, sampled by a thread of its
// own) while all-core calls run through the public API. Modes:
//   most N     one all-core pixel call: no more than N threads, this one included
//   steady     after the first calls, 100 more (pixels, files, workers) start no thread
//   fork       a child of a process whose pool is running makes its own
//   dlopen LIB the library loaded, called and unloaded in a loop leaves no thread
// Exit status 0 passes, 1 fails (with the reason on stderr).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vantorell/api.h"

namespace {

using EncryptPixels = decltype(&vantorell_encrypt_pixels);

std::set<long> Tasks() {
  std::set<long> tasks;
  if (DIR *dir = ::opendir("/proc/self/task")) {
    while (const dirent *entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') {
        tasks.insert(std::strtol(entry->d_name, nullptr, 10));
      }
    }
    ::closedir(dir);
  }
  return tasks;
}

// Samples the threads until stopped: the most seen at once, and every one seen.
class Sampler {
public:
  Sampler() : thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] std::size_t most() const { return most_; }
  [[nodiscard]] const std::set<long> &seen() const { return seen_; }

private:
  void Run() {
    while (!stop_) {
      const std::set<long> now = Tasks();
      most_ = std::max(most_, now.size());
      seen_.insert(now.begin(), now.end());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> stop_{false};
  std::size_t most_ = 0;
  std::set<long> seen_;
  std::thread thread_;
};

// Threads besides this one before the library's first call: ThreadSanitizer
// starts one of its own with the process's second thread, which one made
// and joined here brings about.
// A joined thread's entry can outlive the join by a moment: waits (up to 2 s)
// until `tasks` holds at most `most`, and returns how many it holds.
std::size_t Settle(const std::function<bool(const std::set<long> &)> &done) {
  std::set<long> tasks = Tasks();
  for (int wait = 0; wait < 2000 && !done(tasks); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tasks = Tasks();
  }
  return tasks.size();
}

std::size_t Others() {
  long made = 0;
  std::thread([&made] { made = static_cast<long>(::gettid()); }).join();
  return Settle([&](const std::set<long> &tasks) { return tasks.count(made) == 0; }) - 1;
}

constexpr vantorell_key kKey = {0x2545f491u, {0x11, 0x22, 0x33}};
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 1024; // 1.3 MP: enough for the many-thread cipher

bool Pixels(EncryptPixels encrypt, std::vector<std::uint8_t> &image) {
  return encrypt(&kKey, image.data(), kWidth, kHeight, kWidth * 3,
                 VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr) == VANTORELL_OK;
}

int Fail(const std::string &why) {
  std::fprintf(stderr, "thread_probe: %s\n", why.c_str());
  return 1;
}

#if !defined(VANTORELL_PROBE_DLOPEN)
// A 24-bit BMP of kWidth x kHeight, for the file route.
bool WriteBmp(const std::string &path) {
  const std::uint32_t row = kWidth * 3;
  const std::uint32_t size = 54 + row * kHeight;
  std::uint8_t header[54] = {'B', 'M'};
  const auto put = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  put(2, size);
  put(10, 54);
  put(14, 40);
  put(18, kWidth);
  put(22, kHeight);
  header[26] = 1;
  header[28] = 24;
  put(34, row * kHeight);
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  std::vector<std::uint8_t> pixels(std::size_t{row} * kHeight, 0x5a);
  const bool ok = std::fwrite(header, 1, 54, file) == 54 &&
                  std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
  return std::fclose(file) == 0 && ok;
}

void Nothing(void *, std::uint32_t, std::uint32_t) {}

int Most(std::size_t limit) {
  std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * 3, 7);
  const std::size_t others = Others();
  Sampler sampler;
  // The pixel call may find the machine too busy for many threads; the
  // workers' call takes all there are.
  const bool ok = Pixels(&vantorell_encrypt_pixels, image) &&
                  vantorell_run_workers(0, Nothing, nullptr) == vantorell_default_threads();
  sampler.Stop();
  const std::size_t most = sampler.most() - others;
  std::printf("default threads %u, at most %zu threads seen (the sampler's among them)\n",
              vantorell_default_threads(), most);
  if (!ok) {
    return Fail("the call failed");
  }
  return most <= limit ? 0 : Fail("more than " + std::to_string(limit) + " threads");
}

int Steady() {
  std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * 3, 7);
  const std::string bmp = "/tmp/vantorell-probe-" + std::to_string(::getpid()) + ".bmp";
  const std::string out = bmp + ".out";
  if (!WriteBmp(bmp) || !Pixels(&vantorell_encrypt_pixels, image) ||
      vantorell_run_workers(0, Nothing, nullptr) != vantorell_default_threads() ||
      vantorell_encrypt_file(&kKey, bmp.c_str(), out.c_str(), nullptr) != VANTORELL_OK) {
    return Fail("the first calls failed");
  }
  const std::set<long> before = Tasks();
  Sampler sampler;
  bool ok = true;
  for (int call = 0; call < 100 && ok; ++call) {
    ok = call % 4 == 3
             ? vantorell_encrypt_file(&kKey, bmp.c_str(), out.c_str(), nullptr) == VANTORELL_OK
             : Pixels(&vantorell_encrypt_pixels, image);
    ok = ok && vantorell_run_workers(0, Nothing, nullptr) >= 1;
  }
  sampler.Stop();
  std::remove(bmp.c_str());
  std::remove(out.c_str());
  const std::size_t started = static_cast<std::size_t>(std::count_if(
      sampler.seen().begin(), sampler.seen().end(), [&](long t) { return !before.count(t); }));
  std::printf("%zu threads after the first calls; %zu started during 100 more (1: the sampler)\n",
              before.size(), started);
  if (!ok) {
    return Fail("a call failed");
  }
  return started <= 1 ? 0 : Fail("calls started threads");
}

int Fork() {
  std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * 3, 7);
  std::vector<std::uint8_t> copy = image;
  const std::uint32_t all = vantorell_default_threads();
  // The whole pool at work once, so that the child inherits a running one.
  if (vantorell_run_workers(0, Nothing, nullptr) != all ||
      !Pixels(&vantorell_encrypt_pixels, image)) {
    return Fail("the parent's calls failed");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(120); // a child that waits for its parent's workers would hang
    const bool workers = vantorell_run_workers(0, Nothing, nullptr) == all;
    const bool same = Pixels(&vantorell_encrypt_pixels, copy) && copy == image;
    ::_exit(workers && same ? 0 : 3);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    return Fail("no child");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("the child's workers or call failed, or hung (status " + std::to_string(status) +
                ")");
  }
  std::printf("the child ran %u workers of its own\n", all);
  return Pixels(&vantorell_encrypt_pixels, copy) ? 0 : Fail("the parent's second call failed");
}
#else
int Unloads(const char *library) {
  std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * 3, 7);
  const std::size_t baseline = Others() + 1;
  for (int round = 0; round < 20; ++round) {
    void *handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return Fail(std::string("dlopen: ") + ::dlerror());
    }
    const auto encrypt =
        reinterpret_cast<EncryptPixels>(::dlsym(handle, "vantorell_encrypt_pixels"));
    // The call runs on a thread that ends: a thread that has called the
    // library holds it loaded, for its thread_local data, until it ends.
    bool ok = false;
    std::thread caller([&] { ok = encrypt != nullptr && Pixels(encrypt, image); });
    caller.join();
    if (!ok) {
      return Fail("the call failed");
    }
    const std::size_t during = Tasks().size();
    if (::dlclose(handle) != 0) {
      return Fail(std::string("dlclose: ") + ::dlerror());
    }
    if (void *still = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(still);
      return Fail("the library stayed loaded after dlclose");
    }
    if (Settle([&](const std::set<long> &tasks) { return tasks.size() <= baseline; }) > baseline) {
      return Fail("round " + std::to_string(round) + ": " + std::to_string(Tasks().size()) +
                  " threads after dlclose (" + std::to_string(during) + " before)");
    }
  }
  std::printf("20 loads and unloads, no thread left\n");
  return 0;
}
#endif

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
#if defined(VANTORELL_PROBE_DLOPEN)
  if (mode == "dlopen" && argc > 2) {
    return Unloads(argv[2]);
  }
#else
  if (mode == "most" && argc > 2) {
    return Most(std::strtoul(argv[2], nullptr, 10));
  }
  if (mode == "steady") {
    return Steady();
  }
  if (mode == "fork") {
    return Fork();
  }
#endif
  std::fprintf(stderr, "usage: thread_probe most N | steady | fork | dlopen LIBRARY\n");
  return 2;
}
