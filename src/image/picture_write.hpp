// Writing a picture as a BMP (a plain 54-byte header) or a PNG, into memory
// or into a destination replaced atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/status.hpp"
#include "image/picture.hpp"

namespace vantorell {

namespace platform {
class TemporaryNames;
}

// Hands the file's bytes to `write` as they are made. kind is ImageKind::Bmp
// or ImageKind::Png; a BMP keeps no alpha, so a picture with one is refused
// with Status::Format, as is any other kind (JPEG would lose the pixels).
[[nodiscard]] Status
PictureEncodeTo(const Picture &picture, ImageKind kind,
                const std::function<Status(std::span<const std::uint8_t>)> &write,
                Failure *failure);

struct PictureWriteOptions {
  bool sync = true;
  platform::TemporaryNames *temporaries = nullptr;
  // Asked once the file is complete, before it replaces the destination:
  // returning true stops the write (Status::Cancelled, destination kept).
  std::function<bool()> stop_before_commit{};
};

// Writes the picture to `destination`, replacing it atomically. Fills
// `failure` with the destination, the reason and the system error.
[[nodiscard]] Status PictureWrite(const Picture &picture, ImageKind kind, const char *destination,
                                  const PictureWriteOptions &options, Failure *failure);

// The refusal of a JPEG destination.
inline constexpr const char *kJpegDestinationReason =
    "a JPEG would lose the pixels the cipher needs: name a .png or .bmp destination";

} // namespace vantorell
