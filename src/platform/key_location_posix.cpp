#include <cstdlib>

#include "platform/key_location.hpp"

namespace vantorell::platform {

namespace {

// Empty variables count as unset, as the XDG base directory rules say.
const char *Environment(const char *name) noexcept {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

std::optional<std::string> KeyFileLocation() {
  if (const char *file = Environment("VANTORELL_KEY_FILE")) {
    return std::string(file);
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the rules say.
  if (const char *config = Environment("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return std::string(config) + "/vantorell/key";
  }
  if (const char *home = Environment("HOME")) {
    return std::string(home) + "/.config/vantorell/key";
  }
  return std::nullopt;
}

} // namespace vantorell::platform
