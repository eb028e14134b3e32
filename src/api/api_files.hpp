// The file calls' route: the source's kind from its bytes, the destination's
// from the options or its name, and the cipher between them.
#pragma once

#include <optional>

#include "api/api_internal.hpp"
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

// Encrypts or decrypts `source` into `destination`, as vantorell_encrypt_file
// describes. Fills `failure` and returns its status.
[[nodiscard]] Status RunContentFile(bool encrypt, const CipherKey &key, const char *source,
                                    const char *destination, const Settings &settings,
                                    Failure &failure);

} // namespace vantorell::api
