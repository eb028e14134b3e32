// The key file: one line "SSSSSSSS:RRGGBB" (seed, then the initial chaining
// bytes red, green, blue, in hex), optionally ended by LF or CRLF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cipher/cipher.hpp"
#include "common/status.hpp"

namespace vantorell {

// The longest key file we accept: 15 characters and CRLF.
inline constexpr std::size_t kKeyFileMaxSize = 17;

// Returns where the key is looked for (platform::KeyFileLocation), or
// Status::Key when no variable gives a location.
[[nodiscard]] Result<std::string> KeyFileDefaultPath();

// Returns the key parsed from file contents, or nothing when they are malformed
// or the seed is zero.
[[nodiscard]] std::optional<CipherKey> KeyParse(std::string_view text) noexcept;

// Returns the key file's text for a key, newline included.
[[nodiscard]] std::string KeyFormat(const CipherKey &key);

// Returns the key read from `path`, or Status::Key for every way it can fail.
// Fills `failure` (when given) with the specific fault as one sentence that
// names the path ("no key file at PATH: run 'vantorell keygen' to make one"),
// an empty subject, and the system error where a system call failed.
[[nodiscard]] Result<CipherKey> KeyLoadFile(const char *path, Failure *failure = nullptr);

// KeyLoadFile for a key named explicitly (the command line's -k): it may
// also be a pipe or fifo, or /dev/fd/N (platform::ReadKeySource).
[[nodiscard]] Result<CipherKey> KeyLoadExplicit(const char *path, Failure *failure = nullptr);

// Returns the key from the default key file, or Status::Key, filling `failure`
// as KeyLoadFile does.
[[nodiscard]] Result<CipherKey> KeyLoad(Failure *failure = nullptr);

} // namespace vantorell
