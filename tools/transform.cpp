// encrypt and decrypt of one file, through the API's file route: the formats,
// streams, the key check and the destination's replacement all live there.
// What stays here is what only a command line has: '-', terminals, and a bar.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "progress.hpp"
#include "transform.hpp"
#include "vantorell/api.h"

namespace vantorell::cli {

namespace {

constexpr const char *kStandardInput = "standard input";
constexpr const char *kStandardOutput = "standard output";
constexpr const char *kStdinPath = "/dev/stdin";
constexpr const char *kStdoutPath = "/dev/stdout";

// The bar of one large file (4 Mi pixels and up: smaller ones take a blink)
// on a terminal's stderr, drawn from the library's progress reports and left
// on its own line.
class FileBar {
public:
  explicit FileBar(bool wanted) : enabled_(wanted && ::isatty(STDERR_FILENO) == 1) {}

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }

  // The reports count four passes over the pixels. Never asks the work to stop.
  static int VANTORELL_CALL Callback(void *context, std::uint64_t done, std::uint64_t total) {
    auto *self = static_cast<FileBar *>(context);
    if (!self->bar_ && total >= std::uint64_t{4} << 22) {
      self->bar_.emplace(true, Progress::OneFile{total});
    }
    if (self->bar_) {
      self->bar_->Worked(done);
      if (done >= total) {
        self->bar_->Finish();
      }
    }
    return 0;
  }

private:
  bool enabled_;
  std::optional<Progress> bar_;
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
    return HostFailure(VANTORELL_E_ARGUMENT, kStandardOutput, kToTerminal);
  }
  if (DestinationIsTerminal(destination)) {
    return HostFailure(VANTORELL_E_ARGUMENT, destination, kToTerminal);
  }
  if (source == "-" && ::isatty(STDIN_FILENO) == 1) {
    return HostFailure(VANTORELL_E_ARGUMENT, kStandardInput,
                       "is a terminal: pipe or redirect an image into it");
  }
  if (source.empty()) {
    return HostFailure(VANTORELL_E_SOURCE, "''", {}, ENOENT);
  }
  if (destination.empty()) {
    return HostFailure(VANTORELL_E_DESTINATION, "''", {}, ENOENT);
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

std::optional<Failure> TransformFile(const TransformArgs &args, const vantorell_key &key,
                                     const std::string &source, const std::string &destination,
                                     unsigned threads) {
  if (auto refused = RefuseTerminals(source, destination)) {
    return refused;
  }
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
  const std::int32_t code = args.encrypt
                                ? vantorell_encrypt_file(&key, from.c_str(), to.c_str(), &options)
                                : vantorell_decrypt_file(&key, from.c_str(), to.c_str(), &options);
  if (code == VANTORELL_OK) {
    return std::nullopt;
  }
  std::string reason = LastReason(source, destination);
  if (code == VANTORELL_E_WRONG_KEY) {
    reason += " (--no-check writes it all the same)";
  }
  return Failure{code, std::move(reason)};
}

int RunTransform(const TransformArgs &args, const vantorell_key &key) {
  if (args.output_dir || args.files_from) {
    return RunBatch(args, key);
  }
  // -j 0 (not given) is the API's 0: every core.
  const auto failure = TransformFile(args, key, args.inputs[0], args.inputs[1], args.jobs);
  if (!failure) {
    return 0;
  }
  PrintFailure(*failure);
  return failure->code == VANTORELL_E_ARGUMENT ? kExitUsage : kExitFailure;
}

Image LoadImage(const std::string &source) {
  vantorell_image *image = nullptr;
  const std::string from = source == "-" ? kStdinPath : source;
  if (vantorell_image_load(from.c_str(), nullptr, &image) != VANTORELL_OK) {
    return Image();
  }
  return Image(image);
}

} // namespace vantorell::cli
