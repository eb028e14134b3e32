// encrypt and decrypt of one file, through the API's file route: the formats,
// streams, the key check and the destination's replacement all live there.
// What stays here is what only a command line has: '-', terminals, and a bar.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "vantorell/api.h"

namespace vantorell::cli {

namespace {

constexpr const char *kStandardInput = "standard input";
constexpr const char *kStandardOutput = "standard output";
constexpr const char *kStdinPath = "/dev/stdin";
constexpr const char *kStdoutPath = "/dev/stdout";

// A bar with a percentage on a terminal's stderr for one large file (4 Mi
// pixels and up: smaller ones take a blink), drawn from the library's
// progress reports, redrawn at most every 100 ms, and left on its own line.
class FileBar {
public:
  explicit FileBar(bool wanted) : enabled_(wanted && ::isatty(STDERR_FILENO) == 1) {}
  FileBar(const FileBar &) = delete;
  FileBar &operator=(const FileBar &) = delete;
  ~FileBar() {
    if (drawn_ && !finished_) {
      std::fputc('\n', stderr); // stopped by a failure: keep the bar, end its line
    }
  }

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }

  // The reports count four passes over the pixels.
  void Report(std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || finished_ || total < std::uint64_t{4} << 22) {
      return;
    }
    const auto now = Clock::now();
    const bool last = done >= total;
    if (drawn_ && !last && now - drawn_at_ < std::chrono::milliseconds(100)) {
      return;
    }
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(done * kWidth / total);
    const int percent = static_cast<int>(done * 100 / total);
    std::fprintf(stderr, "\r\033[K[%.*s%.*s] %3d%%", filled,
                 "########################################", kWidth - filled,
                 "                                        ", percent);
    if (last) {
      std::fputc('\n', stderr);
      finished_ = true;
    }
    std::fflush(stderr);
    drawn_ = true;
    drawn_at_ = now;
  }

  // Never asks the work to stop.
  static int VANTORELL_CALL Callback(void *context, std::uint64_t done, std::uint64_t total) {
    static_cast<FileBar *>(context)->Report(done, total);
    return 0;
  }

private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool drawn_ = false;
  bool finished_ = false;
  Clock::time_point drawn_at_{};
};

// True when a destination path reaches a terminal (/dev/tty, /dev/stdout on
// one): refused as '-' is, before any work.
bool DestinationIsTerminal(const std::string &destination) {
  struct stat st {};
  if (destination == "-" || ::stat(destination.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    return false;
  }
  const int device = ::open(destination.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool terminal = device >= 0 && ::isatty(device) == 1;
  if (device >= 0) {
    ::close(device);
  }
  return terminal;
}

// Refusals that only a command line can meet, before any work.
std::optional<Failure> RefuseTerminals(const std::string &source, const std::string &destination) {
  const char *const kToTerminal =
      "is a terminal: redirect it to a file or a pipe to receive the image";
  if (destination == "-" && ::isatty(STDOUT_FILENO) == 1) {
    return MakeFailure(Status::Argument, kStandardOutput, kToTerminal);
  }
  if (DestinationIsTerminal(destination)) {
    return MakeFailure(Status::Argument, destination, kToTerminal);
  }
  if (source == "-" && ::isatty(STDIN_FILENO) == 1) {
    return MakeFailure(Status::Argument, kStandardInput,
                       "is a terminal: pipe or redirect an image into it");
  }
  if (source.empty()) {
    return MakeFailure(Status::Source, "''", {}, ENOENT);
  }
  if (destination.empty()) {
    return MakeFailure(Status::Destination, "''", {}, ENOENT);
  }
  return std::nullopt;
}

// The library's words for the last failure, with the descriptor paths that
// stand for '-' named as the user wrote them.
std::string LastReason(const std::string &source, const std::string &destination) {
  std::string text = vantorell_last_error();
  const auto rename = [&text](const char *path, const char *shown) {
    if (text.rfind(path, 0) == 0) {
      text = shown + text.substr(std::strlen(path));
    }
  };
  if (source == "-") {
    rename(kStdinPath, kStandardInput);
  }
  if (destination == "-") {
    rename(kStdoutPath, kStandardOutput);
  }
  return text;
}

std::uint32_t FlagsOf(const TransformArgs &args) {
  std::uint32_t flags = 0;
  if (!args.encrypt && args.check) {
    flags |= VANTORELL_CHECK_KEY;
  }
  if (args.depth == 8) {
    flags |= VANTORELL_DEPTH_8;
  }
  if (args.alpha == "drop") {
    flags |= VANTORELL_ALPHA_DROP;
  } else if (args.alpha == "keep") {
    flags |= VANTORELL_ALPHA_KEEP;
  }
  return flags;
}

} // namespace

std::optional<Failure> TransformFile(const TransformArgs &args, const CipherKey &key,
                                     const std::string &source, const std::string &destination,
                                     unsigned threads) {
  if (auto refused = RefuseTerminals(source, destination)) {
    return refused;
  }
  const vantorell_key api_key{key.keystream_seed,
                              {key.initial_chain[0], key.initial_chain[1], key.initial_chain[2]}};
  FileBar bar(args.progress);
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = threads;
  options.max_pixels = args.max_pixels;
  options.flags = FlagsOf(args);
  options.format = args.to;
  if (bar.enabled()) {
    options.progress = FileBar::Callback;
    options.context = &bar;
  }
  const std::string from = source == "-" ? kStdinPath : source;
  const std::string to = destination == "-" ? kStdoutPath : destination;
  const std::int32_t code =
      args.encrypt ? vantorell_encrypt_file(&api_key, from.c_str(), to.c_str(), &options)
                   : vantorell_decrypt_file(&api_key, from.c_str(), to.c_str(), &options);
  if (code == VANTORELL_OK) {
    return std::nullopt;
  }
  std::string reason = LastReason(source, destination);
  if (code == VANTORELL_E_WRONG_KEY) {
    reason += " (--no-check writes it all the same)";
  }
  return MakeFailure(static_cast<Status>(code), {}, std::move(reason));
}

Result<PixelBuffer> ReadImagePixels(const std::string &source, Failure *failure) {
  vantorell_image *image = nullptr;
  const std::string from = source == "-" ? kStdinPath : source;
  const std::int32_t code = vantorell_image_load(from.c_str(), nullptr, &image);
  if (code != VANTORELL_OK) {
    return SetFailure(failure, static_cast<Status>(code), {}, LastReason(source, source));
  }
  auto pixels = PixelBuffer::Allocate(image->width, image->height);
  if (pixels.ok()) {
    std::memcpy(pixels->data(), image->pixels, pixels->size_bytes());
  }
  vantorell_image_free(image);
  if (!pixels.ok()) {
    return SetFailure(failure, pixels.status(), source);
  }
  return pixels;
}

} // namespace vantorell::cli
