// encrypt --frames and decrypt --frames: raw frames of one size from a file or
// a pipe to a file or a pipe. A reader, a few cipher workers and a writer run
// on their own threads over a few frame buffers, so that the cipher hides
// behind the pipe.
#include "frames.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantorell::cli {

namespace {

// A pixel format by ffmpeg's name. rawvideo rows are packed and top-down.
struct PixelFormat {
  std::string_view name;
  std::uint32_t layout;
  std::uint32_t bytes_per_pixel;
};

constexpr std::array<PixelFormat, 4> kPixelFormats{{
    {"rgb24", VANTORELL_RGB | VANTORELL_TOP_DOWN, 3},
    {"bgr24", VANTORELL_BGR | VANTORELL_TOP_DOWN, 3},
    {"rgba", VANTORELL_RGBX | VANTORELL_TOP_DOWN, 4},
    {"bgra", VANTORELL_BGRX | VANTORELL_TOP_DOWN, 4},
}};

// Larger pipes mean fewer wake-ups per frame; 1 MiB is the unprivileged limit.
constexpr int kPipeBytes = 1 << 20;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Returns a positive 32-bit decimal number, or nothing.
std::optional<std::uint32_t> ParseDimension(std::string_view text) {
  std::uint32_t value = 0;
  const char *end = text.data() + text.size();
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value == 0) {
    return std::nullopt;
  }
  return value;
}

// Returns the size of "WIDTHxHEIGHT", or nothing.
std::optional<FrameSize> ParseFrameSize(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) {
    return std::nullopt;
  }
  const auto width = ParseDimension(text.substr(0, x));
  const auto height = ParseDimension(text.substr(x + 1));
  if (!width || !height) {
    return std::nullopt;
  }
  return FrameSize{*width, *height};
}

const PixelFormat &FindPixelFormat(std::string_view name) {
  for (const PixelFormat &format : kPixelFormats) {
    if (format.name == name) {
      return format;
    }
  }
  return kPixelFormats[0]; // CLI11 has checked the name
}

std::string Shown(const std::string &path, const char *standard) {
  return path == "-" ? standard : path;
}

// What failed (a file's name, or the stream's) and why, as Fail() prints it.
struct StreamFailure {
  std::string what;
  std::string why;
  bool usage = false; // a fault of the command line, which exits 2
  [[nodiscard]] bool failed() const { return !why.empty(); }
};

StreamFailure SystemFailure(const std::string &what, int error) {
  return {what, std::strerror(error)};
}

// The API's reason for a failed call, else the words of its code.
std::string Reason(std::int32_t status) {
  const char *reason = vantorell_last_error();
  return *reason != '\0' ? reason : vantorell_status_text(status);
}

// An open descriptor that closes itself; the standard streams stay open.
class Descriptor {
public:
  Descriptor() = default;
  Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  Descriptor(Descriptor &&other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(owned_, other.owned_);
    return *this;
  }
  ~Descriptor() {
    if (owned_ && fd_ >= 0) {
      (void)::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_ = -1;
  bool owned_ = false;
};

// Makes a pipe larger, where the descriptor is one; anything else is left be.
void WidenPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  }
}

// The two ends of the stream, or the line that says why they did not open.
struct Streams {
  Descriptor source;
  Descriptor destination;
  std::string source_name;
  std::string destination_name;
  StreamFailure failure;
};

// Opens the source, which must not be a terminal.
StreamFailure OpenSource(Streams &streams, const std::string &source) {
  streams.source_name = Shown(source, "standard input");
  streams.source = source == "-" ? Descriptor(STDIN_FILENO, false)
                                 : Descriptor(::open(source.c_str(), O_RDONLY | O_CLOEXEC), true);
  if (streams.source.get() < 0) {
    return SystemFailure(streams.source_name, errno);
  }
  if (::isatty(streams.source.get()) == 1) {
    return {streams.source_name, "is a terminal: pipe or redirect frames into it", true};
  }
  return {};
}

// Opens the destination, which must be neither a terminal nor the source. A
// file is emptied only once it is known not to be the source, which the
// reader still needs.
StreamFailure OpenDestination(Streams &streams, const std::string &destination) {
  streams.destination_name = Shown(destination, "standard output");
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  streams.destination = destination == "-"
                            ? Descriptor(STDOUT_FILENO, false)
                            : Descriptor(::open(destination.c_str(), kFlags, 0666), true);
  if (streams.destination.get() < 0) {
    return SystemFailure(streams.destination_name, errno);
  }
  // Frames are binary noise: a terminal gets none, as it gets no image.
  if (::isatty(streams.destination.get()) == 1) {
    return {streams.destination_name,
            "is a terminal: redirect it to a file or a pipe to receive the frames", true};
  }
  struct stat in {};
  struct stat out {};
  if (::fstat(streams.source.get(), &in) != 0 || ::fstat(streams.destination.get(), &out) != 0 ||
      !S_ISREG(out.st_mode)) {
    return {};
  }
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    return {streams.destination_name,
            "is the source; frames are written to another file or a pipe"};
  }
  if (::ftruncate(streams.destination.get(), 0) != 0) {
    return SystemFailure(streams.destination_name, errno);
  }
  return {};
}

// Opens SOURCE and DESTINATION ('-': the standard streams).
Streams OpenStreams(const std::string &source, const std::string &destination) {
  Streams streams;
  streams.failure = OpenSource(streams, source);
  if (!streams.failure.failed()) {
    streams.failure = OpenDestination(streams, destination);
  }
  if (!streams.failure.failed()) {
    WidenPipe(streams.source.get());
    WidenPipe(streams.destination.get());
  }
  return streams;
}

// Where a frame is between the reader and the writer.
enum class FrameState { Reading, Ciphered, Skipped };

// One frame's bytes, and its number in the stream (from 1).
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t number = 0;
  FrameState state = FrameState::Reading;
};

// Hands frames from one stage to the next. Close() ends the stream: Pop()
// then returns what is left, and nullptr after it.
class FrameQueue {
public:
  void Push(Frame *frame) {
    {
      const std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
    ready_.notify_one();
  }
  [[nodiscard]] Frame *Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) {
      return nullptr;
    }
    Frame *frame = frames_.front();
    frames_.pop_front();
    return frame;
  }
  void Close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame *> frames_;
  bool closed_ = false;
};

// How a read of one frame ended.
enum class ReadEnd { Frame, End, Short, Error };

// Reads one whole frame, or up to the end of the stream. `got` is the number
// of bytes read.
ReadEnd ReadFrame(int fd, std::vector<std::uint8_t> &bytes, std::size_t &got) {
  got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return ReadEnd::Error;
    }
    if (n == 0) {
      return got == 0 ? ReadEnd::End : ReadEnd::Short;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadEnd::Frame;
}

// Writes all of `bytes`, or returns false with errno set.
bool WriteAll(int fd, const std::vector<std::uint8_t> &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The cipher of one stream: one plan for the frame size, one direction.
class FrameCipher {
public:
  FrameCipher(const PixelFormat &format, bool encrypt, const vantorell_options &options)
      : format_(format), encrypt_(encrypt), options_(options) {}
  FrameCipher(const FrameCipher &) = delete;
  FrameCipher &operator=(const FrameCipher &) = delete;
  ~FrameCipher() { vantorell_plan_free(plan_); }

  // Makes the plan, which checks the key, the size and the limit before any
  // frame is allocated. Returns VANTORELL_OK or the result code.
  [[nodiscard]] std::int32_t Prepare(const vantorell_key &key, FrameSize size, unsigned threads) {
    vantorell_options create = options_;
    create.threads = threads;
    stride_ = static_cast<std::ptrdiff_t>(std::size_t{size.width} * format_.bytes_per_pixel);
    return vantorell_plan_create(&key, size.width, size.height, &create, &plan_);
  }

  // Ciphers one frame in place. Returns VANTORELL_OK or the result code.
  [[nodiscard]] std::int32_t Run(std::uint8_t *pixels) const {
    return encrypt_
               ? vantorell_plan_encrypt_pixels(plan_, pixels, stride_, format_.layout, &options_)
               : vantorell_plan_decrypt_pixels(plan_, pixels, stride_, format_.layout, &options_);
  }

private:
  const PixelFormat &format_;
  bool encrypt_;
  vantorell_options options_;
  vantorell_plan *plan_ = nullptr;
  std::ptrdiff_t stride_ = 0;
};

// How the stream's threads are shared out: frames ciphered at once, and the
// threads each of those calls takes.
struct CipherWorkers {
  unsigned count = 1;
  unsigned threads_each = 1;
};

// Frames ciphered side by side scale better than threads inside one frame,
// whose shuffle waits on itself; a few are enough to outrun a pipe. Each
// worker holds one more frame in flight, so large frames get fewer of them:
// the frames in flight stay within 256 MiB, or 4 frames where one is larger.
CipherWorkers ShareThreads(unsigned jobs, std::size_t frame_bytes) {
  constexpr unsigned kMostWorkers = 4;
  constexpr std::size_t kInFlightBytes = std::size_t{256} << 20;
  const std::size_t fit = kInFlightBytes / frame_bytes;
  const auto by_memory =
      static_cast<unsigned>(std::clamp<std::size_t>(fit, 4, 3 + kMostWorkers) - 3);
  const unsigned all = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = std::min(all, by_memory);
  return {count, all / count};
}

// The reader, the cipher workers and the writer, and the queues between them.
// The reader hands each frame both to the workers and, in stream order, to
// the writer, which waits for a frame's cipher to finish before writing it.
// The first failure stops the reader; what is in flight drains unwritten.
class FramePipeline {
public:
  FramePipeline(const Streams &streams, const FrameCipher &cipher, unsigned workers)
      : streams_(streams), cipher_(cipher), workers_(workers), frames_(workers + 3) {}

  // Runs the stream to its end. Returns the failure, if any.
  [[nodiscard]] StreamFailure Run(std::size_t frame_bytes) {
    for (Frame &frame : frames_) {
      frame.bytes.resize(frame_bytes);
      free_.Push(&frame);
    }
    std::vector<std::thread> threads;
    threads.emplace_back([this] { Read(); });
    for (unsigned i = 0; i < workers_; ++i) {
      threads.emplace_back([this] { Cipher(); });
    }
    Write();
    for (std::thread &thread : threads) {
      thread.join();
    }
    // A short frame ends the stream, so a failure in it comes first.
    for (const StreamFailure *failure : {&cipher_failure_, &write_failure_, &read_failure_}) {
      if (failure->failed()) {
        return *failure;
      }
    }
    return {};
  }

private:
  void Read() {
    for (std::uint64_t number = 1; !stopped_; ++number) {
      Frame *frame = free_.Pop();
      if (frame == nullptr) {
        break;
      }
      std::size_t got = 0;
      const ReadEnd end = ReadFrame(streams_.source.get(), frame->bytes, got);
      if (end == ReadEnd::Short) {
        read_failure_ = {streams_.source_name, "frame " + std::to_string(number) +
                                                   " is truncated: " + std::to_string(got) +
                                                   " of " + std::to_string(frame->bytes.size()) +
                                                   " bytes"};
      } else if (end == ReadEnd::Error) {
        read_failure_ = SystemFailure(streams_.source_name, errno);
      }
      if (end != ReadEnd::Frame) {
        break;
      }
      frame->number = number;
      frame->state = FrameState::Reading;
      in_order_.Push(frame);
      filled_.Push(frame);
    }
    filled_.Close();
    in_order_.Close();
  }

  void Cipher() {
    while (Frame *frame = filled_.Pop()) {
      FrameState state = FrameState::Skipped;
      if (!stopped_) {
        const std::int32_t status = cipher_.Run(frame->bytes.data());
        state = status == VANTORELL_OK ? FrameState::Ciphered : FrameState::Skipped;
        if (status != VANTORELL_OK) {
          Failed(cipher_failure_, {streams_.source_name, "frame " + std::to_string(frame->number) +
                                                             ": " + Reason(status)});
        }
      }
      {
        const std::lock_guard lock(mutex_);
        frame->state = state;
      }
      ciphered_.notify_all();
    }
  }

  void Write() {
    bool writing = true; // until the first frame that is not written
    while (Frame *frame = in_order_.Pop()) {
      {
        std::unique_lock lock(mutex_);
        ciphered_.wait(lock, [frame] { return frame->state != FrameState::Reading; });
        writing = writing && frame->state == FrameState::Ciphered;
      }
      if (writing && !WriteAll(streams_.destination.get(), frame->bytes)) {
        Failed(write_failure_, SystemFailure(streams_.destination_name, errno));
        writing = false;
      }
      free_.Push(frame);
    }
  }

  // Keeps a stage's first failure and stops the reader at its next frame.
  void Failed(StreamFailure &slot, StreamFailure failure) {
    {
      const std::lock_guard lock(mutex_);
      if (!slot.failed()) {
        slot = std::move(failure);
      }
    }
    stopped_ = true;
    free_.Close();
  }

  const Streams &streams_;
  const FrameCipher &cipher_;
  const unsigned workers_;
  std::vector<Frame> frames_;
  std::atomic<bool> stopped_{false};
  FrameQueue free_;
  FrameQueue filled_;
  FrameQueue in_order_;
  std::mutex mutex_; // guards each frame's state and the failures
  std::condition_variable ciphered_;
  StreamFailure read_failure_;
  StreamFailure cipher_failure_;
  StreamFailure write_failure_;
};

} // namespace

void DeclareFrames(CLI::App &app, FramesOptions &options) {
  CLI::Option *frames =
      app.add_option("--frames", options.size,
                     "SOURCE and DESTINATION are raw frames of this size, top row first "
                     "(ffmpeg -f rawvideo)")
          ->type_name("WxH");
  // The batch's and the image formats' options mean nothing to a stream.
  for (const char *name : {"--output-dir", "--files-from", "--recursive", "--skip-existing",
                           "--null", "--shard", "--to", "--depth", "--alpha"}) {
    if (CLI::Option *other = app.get_option_no_throw(name)) {
      frames->excludes(other);
    }
  }
  std::vector<std::string> names;
  for (const PixelFormat &format : kPixelFormats) {
    names.emplace_back(format.name);
  }
  app.add_option("--pix-fmt", options.pix_fmt,
                 "the frames' pixel format: rgb24 (the default), bgr24, rgba or bgra; the "
                 "fourth byte of rgba and bgra is left as it is")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(names).description(""))
      ->needs(frames);
}

int RunFrames(const FramesOptions &options, const TransformArgs &args,
              const std::function<std::optional<vantorell_key>()> &load_key) {
  const std::string verb = args.encrypt ? "encrypt" : "decrypt";
  const auto size = ParseFrameSize(options.size);
  if (!size) {
    return UsageError(
        "--frames takes WIDTHxHEIGHT in pixels (1920x1080), not '" + options.size + "'", verb);
  }
  if (args.inputs.size() != 2) {
    return UsageError(verb + " --frames takes SOURCE DESTINATION ('-' for a pipe)", verb);
  }
  const auto key = load_key();
  if (!key) {
    return kExitFailure;
  }
  const PixelFormat &format = FindPixelFormat(options.pix_fmt);
  // Saturated, for a size that the plan will refuse before anything is allocated.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  const std::size_t frame_bytes = pixels > SIZE_MAX / format.bytes_per_pixel
                                      ? SIZE_MAX
                                      : static_cast<std::size_t>(pixels) * format.bytes_per_pixel;
  const CipherWorkers workers = ShareThreads(args.jobs, frame_bytes);
  vantorell_options cipher_options = VANTORELL_OPTIONS_INIT;
  cipher_options.threads = workers.threads_each;
  cipher_options.max_pixels = args.max_pixels;
  FrameCipher cipher(format, args.encrypt, cipher_options);
  if (const std::int32_t status = cipher.Prepare(*key, *size, args.jobs); status != VANTORELL_OK) {
    return Fail(Shown(args.inputs[0], "standard input"), Reason(status));
  }
  const Streams streams = OpenStreams(args.inputs[0], args.inputs[1]);
  if (streams.failure.failed()) {
    const int status = Fail(streams.failure.what, streams.failure.why);
    return streams.failure.usage ? kExitUsage : status;
  }
  FramePipeline pipeline(streams, cipher, workers.count);
  const StreamFailure failure = pipeline.Run(frame_bytes);
  return failure.failed() ? Fail(failure.what, failure.why) : 0;
}

} // namespace vantorell::cli
