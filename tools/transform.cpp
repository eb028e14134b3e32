// encrypt and decrypt of one file through the core: a BMP file through the
// file operations, a BMP stream with its pixels in memory and the rest passed
// on, a PNG decoded in memory and encoded into its destination.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/api_internal.hpp"
#include "cipher/file_ops.hpp"
#include "common/utf.hpp"
#include "core_bridge.hpp"
#include "diagnostics/noise.hpp"
#include "image/bmp.hpp"
#include "platform/file.hpp"
#include "platform/parallel.hpp"
#include "platform/system.hpp"
#include "png.hpp"

namespace vantorell::cli {

namespace {

constexpr const char *kStandardInput = "standard input";
constexpr const char *kStandardOutput = "standard output";
constexpr const char *kNoPng = "a PNG file, and this build reads no PNG (built without libspng)";

enum class Format { Bmp, Png };

const char *FormatName(Format format) {
  return format == Format::Png ? "PNG" : "BMP";
}

// Returns the format a file name promises by its extension, if any.
std::optional<Format> NameFormat(const std::string &name) {
  const std::size_t dot = name.find_last_of("./");
  if (dot == std::string::npos || name[dot] != '.') {
    return std::nullopt;
  }
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "bmp") {
    return Format::Bmp;
  }
  if (ext == "png") {
    return Format::Png;
  }
  return std::nullopt;
}

const std::string &Shown(const std::string &path, const std::string &standard) {
  return path == "-" ? standard : path;
}

Failure SystemFailure(Status status, const std::string &subject, int error) {
  return MakeFailure(status, subject, {}, error);
}

// True when `path` names a fifo or a character device: read as a stream, as
// standard input is, not opened as a file.
bool IsStreamSource(const std::string &path) {
  struct stat st {};
  return path != "-" && ::stat(path.c_str(), &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

// Opens a stream source: standard input (a duplicate, so that it stays open
// for the process) or a fifo, which waits for a writer.
Result<platform::File> OpenStream(const std::string &path, Failure *failure) {
  platform::File file(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0) {
    *failure = SystemFailure(Status::Source, Shown(path, kStandardInput), errno);
    failure->reason = "cannot open the source";
    return Status::Source;
  }
  return file;
}

// Reads the rest of a stream behind the bytes already taken from it.
Result<std::vector<std::uint8_t>> ReadRest(const platform::File &stream,
                                           std::vector<std::uint8_t> bytes,
                                           const std::string &shown, Failure *failure) {
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::int64_t got = platform::ReadOnce(stream.fd(), chunk, sizeof chunk);
    if (got < 0) {
      *failure = SystemFailure(Status::Source, shown, errno);
      failure->reason = "cannot read the source";
      return Status::Source;
    }
    if (got == 0) {
      return bytes;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// Reads all of standard input, of a fifo, or of the file at `path`.
Result<std::vector<std::uint8_t>> ReadAll(const std::string &path, Failure *failure) {
  std::vector<std::uint8_t> bytes;
  if (path == "-" || IsStreamSource(path)) {
    auto stream = OpenStream(path, failure);
    if (!stream.ok()) {
      return stream.status();
    }
    return ReadRest(stream.value(), {}, Shown(path, kStandardInput), failure);
  }
  auto source = platform::OpenSource(path.c_str());
  if (!source.ok()) {
    *failure = SystemFailure(source.status(), path, platform::SystemError());
    return source.status();
  }
  bytes.resize(static_cast<std::size_t>(source->size));
  auto got = source->file.ReadUpTo(bytes.data(), bytes.size());
  if (!got.ok()) {
    *failure = SystemFailure(got.status(), path, platform::SystemError());
    return got.status();
  }
  bytes.resize(got.value());
  return bytes;
}

// What a file's first bytes say it is: PNG by its signature, BMP by "BM".
enum class Sniffed { Png, Bmp, Neither };

Sniffed SniffBytes(std::span<const std::uint8_t> head) {
  if (PngSignature(head)) {
    return Sniffed::Png;
  }
  return head.size() >= 2 && head[0] == 'B' && head[1] == 'M' ? Sniffed::Bmp : Sniffed::Neither;
}

// Returns what the first bytes of the file at `path` say it is, or the
// failure to open or read it.
Result<Sniffed> SniffFile(const std::string &path, Failure *failure) {
  auto source = platform::OpenSource(path.c_str());
  if (!source.ok()) {
    *failure = SystemFailure(source.status(), path, platform::SystemError());
    failure->reason = "cannot open the source";
    return source.status();
  }
  std::uint8_t head[8] = {};
  auto got = source->file.ReadUpTo(head, sizeof head);
  if (!got.ok()) {
    *failure = SystemFailure(got.status(), path, platform::SystemError());
    failure->reason = "cannot read the source";
    return got.status();
  }
  return SniffBytes({head, got.value()});
}

// The format to read a source in: what its bytes say; for bytes that are
// neither, what its name says (else the destination's, else BMP), so that a
// corrupt file.png is told as a corrupt PNG.
Format ChooseFormat(Sniffed sniffed, const std::string &source, const std::string &destination) {
  if (sniffed != Sniffed::Neither) {
    return sniffed == Sniffed::Png ? Format::Png : Format::Bmp;
  }
  return NameFormat(source).value_or(NameFormat(destination).value_or(Format::Bmp));
}

void Cipher(bool encrypt, PixelBuffer &pixels, const CipherKey &key, unsigned threads) {
  if (encrypt) {
    PixelEncrypt(pixels, key, threads);
  } else {
    PixelDecrypt(pixels, key, threads);
  }
}

// True when writing `destination` replaces `source` itself.
bool SameFile(const std::string &source, const std::string &destination) {
  if (source == "-" || destination == "-") {
    return false;
  }
  if (source == destination) {
    return true;
  }
  struct stat a {};
  struct stat b {};
  return ::stat(source.c_str(), &a) == 0 && ::stat(destination.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A decryption in place that gives noise would replace the only copy with it:
// the file is left as it was, unless --no-check. Returns that failure.
std::optional<Failure> RefuseNoiseInPlace(const TransformArgs &args, const PixelBuffer &pixels,
                                          const std::string &source,
                                          const std::string &destination) {
  if (args.encrypt || !args.check || !SameFile(source, destination) || !LooksLikeNoise(pixels)) {
    return std::nullopt;
  }
  return MakeFailure(Status::Key, destination,
                     "the decrypted image looks like noise: wrong key, or not encrypted with "
                     "this key? Left as it was (--no-check writes it all the same)");
}

// A bar with a percentage on a terminal's stderr for one large file (4 Mi
// pixels and up: smaller ones take a blink), drawn from the core's progress
// reports, redrawn at most every 100 ms, and left on its own line.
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

  // Never asks the work to stop.
  bool Report(std::uint64_t done, std::uint64_t total) {
    // The reports count four passes over the pixels.
    if (!enabled_ || finished_ || total < std::uint64_t{4} << 22) {
      return false;
    }
    const auto now = Clock::now();
    const bool last = done >= total;
    if (drawn_ && !last && now - drawn_at_ < std::chrono::milliseconds(100)) {
      return false;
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
    return false;
  }

private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool drawn_ = false;
  bool finished_ = false;
  Clock::time_point drawn_at_{};
};

// Warns when a decryption gave noise: the likeliest cause is the wrong key.
void CheckDecrypted(const TransformArgs &args, const PixelBuffer &pixels,
                    const std::string &destination) {
  if (args.encrypt || !args.check || !LooksLikeNoise(pixels)) {
    return;
  }
  const std::string line = "vantorell: " + QuoteName(Shown(destination, kStandardOutput)) +
                           ": the decrypted image looks like noise: wrong key, or not encrypted "
                           "with this key?";
  if (args.warn) {
    args.warn(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Fills in the file that a core failure is about when the core did not.
Failure Named(Failure failure, const std::string &source, const std::string &destination) {
  if (failure.status != Status::Key) {
    (void)CompleteFailure(&failure, failure.status,
                          failure.status == Status::Destination
                              ? Shown(destination, kStandardOutput)
                              : Shown(source, kStandardInput));
  }
  return failure;
}

// BMP path to path: the core's file operation, or, for a decryption that is
// checked, the same pieces with the pixels in hand.
std::optional<Failure> TransformBmpFile(const TransformArgs &args, const CipherKey &key,
                                        const std::string &source, const std::string &destination,
                                        unsigned threads) {
  // Standard output through its descriptor path: written where it stands.
  const std::string target = destination == "-" ? "/dev/stdout" : destination;
  FileOptions options{threads, &Temporaries()};
  options.max_pixels = args.max_pixels;
  FileBar bar(args.progress);
  options.progress = [&bar](std::uint64_t done, std::uint64_t total) {
    return bar.Report(done, total);
  };
  Failure failure;
  Status status = Status::Ok;
  int system_error = 0; // read at once: later calls may change it
  if (args.encrypt) {
    status = BMPEncryptFile(source.c_str(), target.c_str(), key, options, &failure);
  } else if (!args.check) {
    status = BMPDecryptFile(source.c_str(), target.c_str(), key, options, &failure);
  } else if (SameFile(source, destination)) {
    // In place, the noise check comes before the write, which it may stop.
    auto image = BMPReadPixels(source.c_str(), options, &failure);
    status = image.status();
    system_error = platform::SystemError();
    if (image.ok()) {
      Cipher(false, image->pixels, key, threads);
      if (auto refused = RefuseNoiseInPlace(args, image->pixels, source, destination)) {
        return refused;
      }
      status = BMPWritePixels(image.value(), target.c_str(), options, &failure);
      system_error = platform::SystemError();
    }
  } else {
    // The core's counting: a pass to read, two for the cipher, one to write.
    auto image = BMPReadPixels(source.c_str(), options, &failure);
    status = image.status();
    system_error = platform::SystemError();
    if (image.ok()) {
      const std::uint64_t count = image->pixels.pixel_count();
      (void)bar.Report(count, count * 4);
      status = BMPWritePixelsAfter(
          image.value(), target.c_str(), options,
          [&](PixelBuffer &pixels) {
            (void)PixelDecrypt(
                pixels.data(), pixels.pixel_count(), key, threads,
                [&](std::uint64_t done) { return bar.Report(count + done, count * 4); });
          },
          &failure);
      system_error = platform::SystemError();
      if (status == Status::Ok) {
        (void)bar.Report(count * 4, count * 4);
        CheckDecrypted(args, image->pixels, destination);
      }
    }
  }
  if (status == Status::Ok) {
    return std::nullopt;
  }
  const bool system = status == Status::Source || status == Status::Destination;
  (void)CompleteFailure(&failure, status, {}, {}, system ? system_error : 0);
  if (destination == "-" && failure.subject == target) {
    failure.subject = kStandardOutput;
  }
  return Named(std::move(failure), source, destination);
}

// Encodes a PNG straight into its destination ("-": standard output), so that
// the encoded file (as large as the pixels for a cipher image) is never held.
std::optional<Failure> WritePng(const std::string &destination, const PngImage &image) {
  const std::string target = destination == "-" ? "/dev/stdout" : destination;
  platform::ReplaceOptions options;
  options.temporaries = &Temporaries();
  std::string refusal;
  options.refusal = &refusal;
  const auto fail = [&](Status status, int error) {
    return MakeFailure(status, Shown(destination, kStandardOutput),
                       refusal.empty() ? "cannot write the destination" : refusal, error);
  };
  auto replacement = platform::Replacement::Create(target.c_str(), options);
  if (!replacement.ok()) {
    return fail(replacement.status(), platform::SystemError());
  }
  Failure failure;
  int write_error = 0;
  Status status = PngEncodeTo(
      image,
      [&](std::span<const std::uint8_t> bytes) {
        const Status written = replacement->Write(bytes.data(), bytes.size());
        write_error = written == Status::Ok ? 0 : platform::SystemError();
        return written;
      },
      &failure);
  if (status == Status::Ok) {
    status = replacement->Commit();
    write_error = status == Status::Ok ? 0 : platform::SystemError();
  }
  if (status == Status::Destination) {
    return fail(status, write_error);
  }
  if (status != Status::Ok) {
    failure.status = status;
    failure.subject = Shown(destination, kStandardOutput);
    return failure;
  }
  return std::nullopt;
}

// A PNG through memory: decode, cipher, encode into the destination. The
// source bytes go first, to keep the peak of memory down.
std::optional<Failure> TransformPng(const TransformArgs &args, const CipherKey &key,
                                    const std::string &source, const std::string &destination,
                                    unsigned threads, std::vector<std::uint8_t> bytes) {
  Failure failure;
  auto image = PngDecode(bytes, &failure, args.max_pixels);
  if (!image.ok()) {
    failure.status = image.status();
    return Named(std::move(failure), source, destination);
  }
  bytes = {};
  Cipher(args.encrypt, image->pixels, key, threads);
  if (auto refused = RefuseNoiseInPlace(args, image->pixels, source, destination)) {
    return refused;
  }
  CheckDecrypted(args, image->pixels, destination);
  return WritePng(destination, image.value());
}

// A BMP from a stream: the pixels in memory, whatever follows them copied on
// from the stream as it is written, so that memory holds only the pixels.
std::optional<Failure> TransformBmpStream(const TransformArgs &args, const CipherKey &key,
                                          platform::File stream, std::span<const std::uint8_t> head,
                                          const std::string &source, const std::string &destination,
                                          unsigned threads) {
  const FileOptions options{threads, &Temporaries(), args.max_pixels};
  Failure failure;
  auto image =
      BMPReadStream(std::move(stream), head, Shown(source, kStandardInput), options, &failure);
  if (!image.ok()) {
    failure.status = image.status();
    return Named(std::move(failure), source, destination);
  }
  Cipher(args.encrypt, image->pixels, key, threads);
  CheckDecrypted(args, image->pixels, destination);
  // Standard output through its descriptor path: written where it stands.
  const std::string out = destination == "-" ? "/dev/stdout" : destination;
  const Status status = BMPWritePixels(image.value(), out.c_str(), options, &failure);
  if (status == Status::Ok) {
    return std::nullopt;
  }
  failure.status = status;
  if (destination == "-" && failure.subject == out) {
    failure.subject = kStandardOutput;
  }
  return Named(std::move(failure), source, destination);
}

// True when a destination path reaches a terminal (/dev/tty, /dev/stdout on
// one): refused as '-' is, before any work.
bool DestinationIsTerminal(const std::string &destination) {
  struct stat st {};
  if (destination == "-" || ::stat(destination.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    return false;
  }
  const platform::File device(
      ::open(destination.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return device.fd() >= 0 && ::isatty(device.fd()) == 1;
}

Failure UsageFailure(const std::string &subject, const std::string &reason) {
  return MakeFailure(Status::Argument, subject, reason);
}

std::optional<Failure> TransformUnguarded(const TransformArgs &args, const CipherKey &key,
                                          const std::string &source, const std::string &destination,
                                          unsigned threads);

} // namespace

std::optional<Failure> TransformFile(const TransformArgs &args, const CipherKey &key,
                                     const std::string &source, const std::string &destination,
                                     unsigned threads) {
  // Out of memory is one reason like any other, for this file alone.
  try {
    return TransformUnguarded(args, key, source, destination, threads);
  } catch (const std::bad_alloc &) {
    return MakeFailure(Status::Memory, Shown(source, kStandardInput));
  }
}

namespace {

std::optional<Failure> TransformUnguarded(const TransformArgs &args, const CipherKey &key,
                                          const std::string &source, const std::string &destination,
                                          unsigned threads) {
  if (destination == "-" && ::isatty(STDOUT_FILENO) == 1) {
    return UsageFailure(kStandardOutput,
                        "is a terminal: redirect it to a file or a pipe to receive the image");
  }
  if (DestinationIsTerminal(destination)) {
    return UsageFailure(destination,
                        "is a terminal: redirect it to a file or a pipe to receive the image");
  }
  if (source == "-" && ::isatty(STDIN_FILENO) == 1) {
    return UsageFailure(kStandardInput, "is a terminal: pipe or redirect an image into it");
  }
  if (source.empty()) {
    return SystemFailure(Status::Source, "''", ENOENT);
  }
  if (destination.empty()) {
    return SystemFailure(Status::Destination, "''", ENOENT);
  }
  std::vector<std::uint8_t> bytes;
  Sniffed sniffed = Sniffed::Neither;
  const bool streamed = source == "-" || IsStreamSource(source);
  platform::File stream;
  if (streamed) {
    Failure failure;
    auto opened = OpenStream(source, &failure);
    if (!opened.ok()) {
      return failure;
    }
    stream = std::move(opened).value();
    bytes.resize(8);
    auto got = stream.ReadUpTo(bytes.data(), bytes.size());
    if (!got.ok()) {
      return SystemFailure(Status::Source, Shown(source, kStandardInput), platform::SystemError());
    }
    bytes.resize(got.value());
    sniffed = SniffBytes(bytes);
  } else {
    Failure failure;
    auto got = SniffFile(source, &failure);
    if (!got.ok()) {
      return failure;
    }
    sniffed = got.value();
  }
  const Format format = ChooseFormat(sniffed, source, destination);
  if (const auto named = NameFormat(destination); named && *named != format) {
    return UsageFailure(destination, std::string("names a ") + FormatName(*named) +
                                         " file, but the source is " + FormatName(format) +
                                         ": give it the source's extension");
  }
  if (format == Format::Png && !PngSupported()) {
    return MakeFailure(Status::Format, Shown(source, kStandardInput), kNoPng);
  }
  if (format == Format::Bmp && !streamed) {
    return TransformBmpFile(args, key, source, destination, threads);
  }
  if (format == Format::Bmp && streamed) {
    return TransformBmpStream(args, key, std::move(stream), bytes, source, destination, threads);
  }
  if (streamed) {
    Failure failure;
    auto read = ReadRest(stream, std::move(bytes), Shown(source, kStandardInput), &failure);
    if (!read.ok()) {
      return failure;
    }
    bytes = std::move(read).value();
  } else {
    Failure failure;
    auto read = ReadAll(source, &failure);
    if (!read.ok()) {
      return failure;
    }
    bytes = std::move(read).value();
  }
  return TransformPng(args, key, source, destination, threads, std::move(bytes));
}

} // namespace

Result<PixelBuffer> ReadImagePixels(const std::string &source, Failure *failure) {
  Sniffed sniffed = Sniffed::Neither;
  const bool streamed = source == "-" || IsStreamSource(source);
  if (!streamed) {
    auto got = SniffFile(source, failure);
    if (!got.ok()) {
      return got.status();
    }
    sniffed = got.value();
  }
  if (!streamed && ChooseFormat(sniffed, source, source) == Format::Bmp) {
    auto image = BMPReadPixels(source.c_str(), failure);
    if (!image.ok()) {
      failure->status = image.status();
      *failure = Named(std::move(*failure), source, source);
      return image.status();
    }
    return std::move(image->pixels);
  }
  auto bytes = ReadAll(source, failure);
  if (!bytes.ok()) {
    return bytes.status();
  }
  if (streamed) {
    sniffed = SniffBytes(bytes.value());
  }
  Status status = Status::Format;
  if (ChooseFormat(sniffed, source, source) == Format::Bmp) {
    auto image = BmpDecode(bytes.value(), failure);
    if (image.ok()) {
      return std::move(image->pixels);
    }
    status = image.status();
  } else if (!PngSupported()) {
    failure->reason = kNoPng;
  } else {
    auto image = PngDecode(bytes.value(), failure);
    if (image.ok()) {
      return std::move(image->pixels);
    }
    status = image.status();
  }
  failure->status = status;
  *failure = Named(std::move(*failure), source, source);
  return status;
}

int RunTransform(const TransformArgs &args, const vantorell_key &key) {
  if (args.output_dir || args.files_from) {
    return RunBatch(args, ToCipherKey(key));
  }
  const unsigned threads = platform::ThreadsOrAll(args.jobs);
  const auto failure =
      TransformFile(args, ToCipherKey(key), args.inputs[0], args.inputs[1], threads);
  if (!failure) {
    return 0;
  }
  PrintFailure(*failure);
  return failure->status == Status::Argument ? kExitUsage : kExitFailure;
}

Image LoadImage(const std::string &source) {
  Failure failure;
  Status status = Status::Ok;
  Image image;
  try {
    auto pixels = ReadImagePixels(source, &failure);
    status = pixels.status();
    if (pixels.ok()) {
      auto *made = static_cast<vantorell_image *>(std::calloc(1, sizeof(vantorell_image)));
      if (made == nullptr) {
        throw std::bad_alloc();
      }
      image.reset(made);
      made->pixels = static_cast<std::uint8_t *>(std::malloc(pixels->size_bytes()));
      if (made->pixels == nullptr) {
        throw std::bad_alloc();
      }
      std::memcpy(made->pixels, pixels->data(), pixels->size_bytes());
      made->width = pixels->width();
      made->height = pixels->height();
      made->stride = static_cast<std::ptrdiff_t>(std::size_t{made->width} * 3);
      made->layout = VANTORELL_RGB | VANTORELL_TOP_DOWN;
      made->format = VANTORELL_FORMAT_BMP;
    }
  } catch (const std::bad_alloc &) {
    status = Status::Memory;
    image.reset();
  }
  api::KeepLastError(status, failure);
  return status == Status::Ok ? std::move(image) : Image();
}

} // namespace vantorell::cli
