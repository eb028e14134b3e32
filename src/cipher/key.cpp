#include "cipher/key.hpp"

#include <cstdlib>

#include "platform/file.hpp"

namespace vantorell {

namespace {

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> ParseHex(std::string_view text) noexcept {
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Empty variables count as unset, as the XDG base directory rules say.
const char *Environment(const char *name) noexcept {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

Result<std::string> KeyFileDefaultPath() {
  if (const char *file = Environment("VANTORELL_KEY_FILE")) {
    return std::string(file);
  }
#if defined(_WIN32)
  if (const char *appdata = Environment("APPDATA")) {
    return std::string(appdata) + "\\vantorell\\key";
  }
#else
  if (const char *config = Environment("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return std::string(config) + "/vantorell/key";
  }
  if (const char *home = Environment("HOME")) {
    return std::string(home) + "/.config/vantorell/key";
  }
#endif
  return Status::Key;
}

std::optional<CipherKey> KeyParse(std::string_view text) noexcept {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.size() != 15 || text[8] != ':') {
    return std::nullopt;
  }
  const auto seed = ParseHex(text.substr(0, 8));
  const auto chain = ParseHex(text.substr(9, 6));
  if (!seed || !chain || *seed == 0) {
    return std::nullopt;
  }
  CipherKey key;
  key.keystream_seed = *seed;
  key.initial_chain = {static_cast<std::uint8_t>(*chain >> 16),
                       static_cast<std::uint8_t>(*chain >> 8), static_cast<std::uint8_t>(*chain)};
  return key;
}

std::string KeyFormat(const CipherKey &key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  const std::uint32_t chain = std::uint32_t{key.initial_chain[0]} << 16 |
                              std::uint32_t{key.initial_chain[1]} << 8 | key.initial_chain[2];
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += kHex[(key.keystream_seed >> shift) & 0xfu];
  }
  text += ':';
  for (int shift = 20; shift >= 0; shift -= 4) {
    text += kHex[(chain >> shift) & 0xfu];
  }
  text += '\n';
  return text;
}

Result<CipherKey> KeyLoadFile(const char *path, Failure *failure) {
  (void)failure; // not filled yet
  auto text = platform::ReadPrivateFile(path, kKeyFileMaxSize, Status::Key);
  if (!text.ok()) {
    return text.status();
  }
  const auto key = KeyParse(text.value());
  if (!key) {
    return Status::Key;
  }
  return *key;
}

Result<CipherKey> KeyLoad(Failure *failure) {
  (void)failure; // not filled yet
  auto path = KeyFileDefaultPath();
  if (!path.ok()) {
    return path.status();
  }
  return KeyLoadFile(path->c_str());
}

} // namespace vantorell
