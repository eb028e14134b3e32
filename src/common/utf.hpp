// Strict conversions between UTF-16 and UTF-8: unpaired surrogates and
// malformed or overlong UTF-8 are refused, never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorell {

// Converts UTF-16 units to UTF-8 into `out`. Returns the number of bytes
// written, or nothing when the input is not valid UTF-16 or does not fit.
[[nodiscard]] std::optional<std::size_t> Utf16ToUtf8(std::u16string_view in,
                                                     std::span<char> out) noexcept;

// One character of UTF-8: its code point and the bytes it takes.
struct Utf8Char {
  std::uint32_t code;
  std::size_t length;
};

// Decodes the UTF-8 sequence that starts at in[at], or nothing when it is not
// well formed (overlong forms, surrogates, values above U+10FFFF, a sequence
// cut short) or `at` is at the end.
[[nodiscard]] std::optional<Utf8Char> DecodeUtf8(std::string_view in, std::size_t at) noexcept;

// Returns the UTF-16 form of a UTF-8 string, or nothing when it is not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
[[nodiscard]] std::optional<std::u16string> Utf8ToUtf16(std::string_view in);

} // namespace vantorell

namespace vantorell {

// Returns a file name as messages show it: unchanged when it is valid UTF-8
// without control characters, else quoted as ls quotes it ('a'$'\n''b'), so
// that a name cannot forge a line or a terminal sequence. The empty name is ''.
[[nodiscard]] std::string QuoteName(std::string_view name);

} // namespace vantorell
