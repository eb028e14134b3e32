// BMP files on disk: reading a source through one buffer, and replacing a
// destination atomically. The format itself is in bmp_format.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "image/bmp_format.hpp"
#include "image/pixel_buffer.hpp"
#include "platform/file.hpp"

namespace vantorell {

namespace platform {
class FileReader;
class TemporaryNames;
} // namespace platform

// How a file operation runs: the threads it may use for the cipher and the
// I/O (1: the caller's thread only), and where temporary names are recorded.
struct FileOptions {
  unsigned threads = 1;
  platform::TemporaryNames *temporaries = nullptr;
  // The most pixels an image may have; 0 means the format's limit. A larger
  // source is refused with Status::TooLarge from its header, before anything
  // is allocated. A service that takes uploads sets it to what it means to
  // spend on one file.
  std::uint64_t max_pixels = 0;
  // Skips the fsync before the destination is replaced, for callers that
  // need no durability.
  bool no_sync = false;
  // Writes through a named temporary from the start, as on filesystems
  // without unnamed ones (POSIX).
  bool named_temporary = false;
  // Called on the calling thread with the work done of the whole (done 0
  // first, done == total last); returning true asks the operation to stop,
  // which leaves the destination as it was.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress{};
};

// Returns the refusal of a `width` x `height` image under options.max_pixels,
// or "" when it fits.
[[nodiscard]] std::string PixelBudgetFault(std::uint64_t width, std::uint64_t height,
                                           const FileOptions &options);

// Reads a BMP from a stream (standard input, a fifo): the header and pixels
// into memory, and whatever follows the pixels left in the stream as the
// image's tail, copied on when the image is written. `already` holds the
// bytes already taken from the stream. `subject` names it in a failure.
[[nodiscard]] Result<BmpImage> BMPReadStream(platform::File stream,
                                             std::span<const std::uint8_t> already,
                                             const std::string &subject, const FileOptions &options,
                                             Failure *failure = nullptr);

// Returns the width and height of a valid BMP file, or why it is refused.
// Fills `failure` (when given) as BMPReadPixels does.
[[nodiscard]] Result<ImageSize> BMPReadSize(const char *path, Failure *failure = nullptr);

// Returns the header, pixels and trailer of a BMP file, or why it is refused.
// Fills `failure` (when given) with the path, the specific reason (the
// header's first fault, "cannot open the source", "cannot read the source")
// and the system error of a failed open or read.
[[nodiscard]] Result<BmpImage> BMPReadPixels(const char *path, Failure *failure = nullptr);

// The same; large images are read by options.threads threads.
[[nodiscard]] Result<BmpImage> BMPReadPixels(const char *path, const FileOptions &options,
                                             Failure *failure = nullptr);

// Writes `header` followed by the pixel rows, padding as zeros, replacing
// `destination` atomically. The header's width and height must match the
// pixels. Returns Status::Ok, Status::Argument on a mismatch, or
// Status::Destination. Fills `failure` (when given) with the destination, the
// reason and the system error.
[[nodiscard]] Status BMPWritePixels(std::span<const std::uint8_t> header, const char *destination,
                                    const PixelBuffer &pixels, const FileOptions &options = {},
                                    Failure *failure = nullptr);

// Writes the image's header, its pixel rows and its trailer, as above.
[[nodiscard]] Status BMPWritePixels(const BmpImage &image, const char *destination,
                                    const FileOptions &options = {}, Failure *failure = nullptr);

// Runs work(image.pixels), then writes the image as above. When the image is
// written in bands, the destination is created and its space reserved on
// another thread while the work runs.
[[nodiscard]] Status BMPWritePixelsAfter(BmpImage &image, const char *destination,
                                         const FileOptions &options,
                                         const std::function<void(PixelBuffer &)> &work,
                                         Failure *failure = nullptr);

// The same, where work(image.pixels) may return false to stop, and
// stop_before_commit (when given) is asked once the file is written, just
// before it replaces the destination: either way the call then returns
// Status::Cancelled and the destination is left as it was.
[[nodiscard]] Status BMPWritePixelsUnless(BmpImage &image, const char *destination,
                                          const FileOptions &options,
                                          const std::function<bool(PixelBuffer &)> &work,
                                          const std::function<bool()> &stop_before_commit,
                                          Failure *failure = nullptr);

// A source whose header has been read and checked against its length, for
// callers that read the pixels as a second step.
class BmpSource {
public:
  // Returns the opened, validated source, or why it is refused; fills
  // `failure` (when given) as BMPReadPixels does.
  [[nodiscard]] static Result<BmpSource> Open(const char *path, Failure *failure = nullptr);

  [[nodiscard]] const BmpLayout &layout() const noexcept { return layout_; }

  // Returns the image, Status::Format when the file has come up short since
  // it was opened, Status::Source on a read error, or Status::Memory.
  [[nodiscard]] Result<BmpImage> Read(Failure *failure = nullptr) &&;
  [[nodiscard]] Result<BmpImage> Read(const FileOptions &options, Failure *failure = nullptr) &&;

private:
  BmpSource(platform::File file, std::string path, std::uint64_t size, BmpLayout layout) noexcept
      : file_(std::move(file)), path_(std::move(path)), size_(size), layout_(layout) {}

  // The steps of Read: the rest of the header and the rows, leaving the file
  // at the trailer; a trailer too large to hold, left in the file; one read
  // into memory.
  [[nodiscard]] Status ReadRowsInto(platform::FileReader &reader, std::vector<std::uint8_t> &header,
                                    PixelBuffer &pixels, unsigned threads, int &band_error);
  [[nodiscard]] bool TailStaysInFile() const noexcept;
  [[nodiscard]] Result<BmpImage> WithTailInFile(std::vector<std::uint8_t> header,
                                                PixelBuffer pixels, Failure *failure) &&;
  [[nodiscard]] Status ReadTrailer(platform::FileReader &reader,
                                   std::vector<std::uint8_t> &trailer) const;

  platform::File file_;
  std::optional<platform::FileStamp> stamp_; // taken when it was opened
  std::string path_;                         // the subject of a failure
  std::uint64_t size_;                       // the file's length when it was checked
  BmpLayout layout_;
  std::array<std::uint8_t, kBmpMinHeaderSize> head_{}; // as validated
};

} // namespace vantorell
