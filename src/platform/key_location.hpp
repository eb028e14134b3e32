// Where this platform keeps the user's key file.
#pragma once

#include <optional>
#include <string>

namespace vantorell::platform {

// Returns the key file's path (UTF-8 on every platform): $VANTORELL_KEY_FILE,
// else $XDG_CONFIG_HOME/vantorell/key (an absolute XDG_CONFIG_HOME only),
// else $HOME/.config/vantorell/key; on Windows %VANTORELL_KEY_FILE%, else
// %APPDATA%\vantorell\key. Empty variables count as unset. Returns nothing
// when no variable gives a location.
[[nodiscard]] std::optional<std::string> KeyFileLocation();

} // namespace vantorell::platform

namespace vantorell::platform {

// The variables to set when KeyFileLocation() finds none, for messages.
#if defined(_WIN32)
inline constexpr const char *kKeyLocationVariables = "VANTORELL_KEY_FILE or APPDATA";
#else
inline constexpr const char *kKeyLocationVariables = "VANTORELL_KEY_FILE or HOME";
#endif

} // namespace vantorell::platform
