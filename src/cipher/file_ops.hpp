// File-to-file encryption and decryption. The output is the source's header
// followed by the transformed pixels, replacing the destination atomically;
// the source may be the destination itself.
#pragma once

#include "cipher/cipher.hpp"
#include "common/status.hpp"
#include "image/bmp.hpp"

namespace vantorell {

// Encrypts `source` into `destination` with the key from the key file.
// Returns Status::Ok or the first failure (key, source, format, memory,
// destination, in that order of precedence); when `failure` is given, the
// failure's details: the key file's fault, or the source or destination with
// its specific reason and system error.
[[nodiscard]] Status BMPEncryptFile(const char *source, const char *destination,
                                    const FileOptions &options, Failure *failure);

// Decrypts `source` into `destination` with the key from the key file, as
// BMPEncryptFile.
[[nodiscard]] Status BMPDecryptFile(const char *source, const char *destination,
                                    const FileOptions &options, Failure *failure);

// The same with an explicit key: no key file is read.
[[nodiscard]] Status BMPEncryptFile(const char *source, const char *destination,
                                    const CipherKey &key, const FileOptions &options,
                                    Failure *failure);
[[nodiscard]] Status BMPDecryptFile(const char *source, const char *destination,
                                    const CipherKey &key, const FileOptions &options,
                                    Failure *failure);

} // namespace vantorell
