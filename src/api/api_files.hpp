// The file calls' route: the source's kind from its bytes, the destination's
// from the options or its name, and the cipher between them.
#pragma once

#include <cstdint>
#include <optional>

#include "api/api_internal.hpp"
#include "api/api_source.hpp"
#include "cipher/cipher.hpp"
#include "cipher/plan.hpp"
#include "image/picture.hpp"

namespace vantorell::api {

// What a call with its progress callback counts: a pass to read, two for
// the cipher, one to write, as the BMP route counts.
struct Reporter {
  const Settings &settings;
  std::uint64_t count = 0;
  [[nodiscard]] std::uint64_t total() const noexcept { return count * 4; }
  // True when the callback asks to stop.
  bool operator()(std::uint64_t done) const {
    return settings.progress != nullptr && settings.progress(settings.context, done, total()) != 0;
  }
};

// Runs the cipher over the pixels with reports, through `plan` when there is
// one (it must be the pixels' size); for a checked decryption, tells noise.
// Returns Status::Ok, Status::Cancelled, Status::WrongKey or (a plan's
// scratch) Status::Memory; only Ok lets the pixels be written.
[[nodiscard]] Status CipherChecked(bool encrypt, const CipherKey &key, PixelBuffer &pixels,
                                   const Settings &settings, const Reporter &report,
                                   const CipherPlan *plan = nullptr);

// Why a checked decryption that gave noise wrote nothing.
inline constexpr const char *kWrongKeyReason =
    "the decrypted image looks like noise: wrong key, or not encrypted with this key? Nothing was "
    "written";

// The picture options that the caller's flags and max_pixels ask for.
[[nodiscard]] PictureOptions PictureOptionsOf(const Settings &settings) noexcept;

// The kind the destination is written in: the options' format, else what
// its name asks for (.bmp, .png; .jpg and .jpeg give ImageKind::Jpeg, which
// is refused), else nothing.
[[nodiscard]] std::optional<ImageKind> DestinationKind(const Settings &settings,
                                                       const char *destination);

// Reads the picture in `source`, opened and sniffed, as the options ask. A
// 24-bit BMP goes through the core's reader and a PNG file is read as it is
// decoded, so that only the pixels are held; other sources are decoded from
// their bytes, which go as soon as the pixels are out. Fills `failure` with
// the source and the reason.
[[nodiscard]] Result<Picture> ReadPicture(const char *source, OpenedStream opened,
                                          const Settings &settings, Failure &failure);

// The caller's pixels as a picture of `kind`, top row first, red first;
// checks the image (layout, stride, the pixel limit) on the way.
[[nodiscard]] Result<Picture> GatherImage(const vantorell_image &image, ImageKind kind,
                                          Failure &failure);

// Encrypts or decrypts `source` into `destination`, as vantorell_encrypt_file
// describes; with a plan, through the plan's cipher, refusing a source of
// another size. Fills `failure` and returns its status.
[[nodiscard]] Status RunContentFile(bool encrypt, const CipherKey &key, const char *source,
                                    const char *destination, const Settings &settings,
                                    Failure &failure, const CipherPlan *plan = nullptr);

} // namespace vantorell::api
