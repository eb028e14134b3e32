// The file calls' route: the source's kind from its bytes, the destination's
// from the options or its name, and the cipher between them.
#pragma once

#include <optional>

#include "api/api_internal.hpp"
#include "api/api_source.hpp"
#include "cipher/cipher.hpp"
#include "image/picture.hpp"

namespace vantorell::api {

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

// Encrypts or decrypts `source` into `destination`, as vantorell_encrypt_file
// describes. Fills `failure` and returns its status.
[[nodiscard]] Status RunContentFile(bool encrypt, const CipherKey &key, const char *source,
                                    const char *destination, const Settings &settings,
                                    Failure &failure);

} // namespace vantorell::api
