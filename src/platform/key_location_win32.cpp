// The variables are read as UTF-16 and converted, so that a profile folder
// outside the ANSI code page still names the key.
#include <string_view>
#include <vector>
#include <windows.h>

#include "common/utf.hpp"
#include "platform/key_location.hpp"

namespace vantorell::platform {

namespace {

// Returns the variable's value in UTF-8, or nothing when it is unset, empty
// or not valid UTF-16.
std::optional<std::string> Environment(const wchar_t *name) {
  std::vector<wchar_t> wide(256);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, wide.data(), static_cast<DWORD>(wide.size()));
    if (length == 0) {
      return std::nullopt;
    }
    if (length < wide.size()) {
      wide.resize(length);
      break;
    }
    wide.resize(length); // the size asked for, terminator included
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::u16string_view units(reinterpret_cast<const char16_t *>(wide.data()), wide.size());
  std::string text(3 * units.size(), '\0'); // at most 3 bytes per unit
  const auto used = Utf16ToUtf8(units, text);
  if (!used) {
    return std::nullopt;
  }
  text.resize(*used);
  return text;
}

} // namespace

std::optional<std::string> KeyFileLocation() {
  if (auto file = Environment(L"VANTORELL_KEY_FILE")) {
    return file;
  }
  if (auto appdata = Environment(L"APPDATA")) {
    return *appdata + "\\vantorell\\key";
  }
  return std::nullopt;
}

} // namespace vantorell::platform
