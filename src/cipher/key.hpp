// The key file: one line "SSSSSSSS:RRGGBB" (seed, then the initial chaining
// bytes red, green, blue, in hex), optionally followed by one newline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cipher/cipher.hpp"
#include "common/status.hpp"

namespace vantorell {

// The longest key file we accept: 15 characters and a newline.
inline constexpr std::size_t kKeyFileMaxSize = 16;

// Returns where the key is looked for: $VANTORELL_KEY_FILE, else
// $XDG_CONFIG_HOME/vantorell/key, else $HOME/.config/vantorell/key (on
// Windows %APPDATA%\vantorell\key), or Status::Key when none is set.
[[nodiscard]] Result<std::string> KeyFileDefaultPath();

// Returns the key parsed from file contents, or nothing when they are malformed
// or the seed is zero.
[[nodiscard]] std::optional<CipherKey> KeyParse(std::string_view text) noexcept;

// Returns the key file's text for a key, newline included.
[[nodiscard]] std::string KeyFormat(const CipherKey &key);

// Returns the key read from `path`, or Status::Key for every way it can fail.
// Fills `failure` (when given) with the key file's path and the specific fault.
[[nodiscard]] Result<CipherKey> KeyLoadFile(const char *path, Failure *failure = nullptr);

// Returns the key from the default key file, or Status::Key.
[[nodiscard]] Result<CipherKey> KeyLoad(Failure *failure = nullptr);

} // namespace vantorell
