/*
 * Converts text between UTF-16 and UTF-8 and renders file names for messages. DecodeUtf8 is where
 * UTF-8 is judged well formed or not: Utf8ToUtf16 steps through its input with it, and QuoteName
 * reaches it through PrintableLength to tell text from bytes that need escaping. Utf16ToUtf8
 * stands apart and fills the caller's buffer instead of allocating. No state is kept between
 * calls.
 */
#include "common/utf.hpp"

#include <cstdint>

namespace vantorell {

std::optional<std::size_t> Utf16ToUtf8(std::u16string_view in, std::span<char> out) noexcept {
  std::size_t used = 0;
  // Refuses a byte once the buffer is full. The && chains below stop at the first refusal, so
  // after a failure `out` may hold part of a character.
  auto put = [&](std::uint32_t byte) {
    if (used == out.size()) {
      return false;
    }
    out[used++] = static_cast<char>(static_cast<unsigned char>(byte));
    return true;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The end test must come first, or a high surrogate in last place would read past the input.
      if (i + 1 == in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // ++i consumes the low surrogate too. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t{in[++i]} - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    bool fits = true;
    if (cp < 0x80) {
      fits = put(cp);
    } else if (cp < 0x800) {
      fits = put(0xC0 | cp >> 6) && put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      fits = put(0xE0 | cp >> 12) && put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
    } else {
      fits = put(0xF0 | cp >> 18) && put(0x80 | ((cp >> 12) & 0x3F)) &&
             put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
    }
    if (!fits) {
      return std::nullopt;
    }
  }
  return used;
}

std::optional<Utf8Char> DecodeUtf8(std::string_view in, std::size_t at) noexcept {
  if (at >= in.size()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(in[at]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    return Utf8Char{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1Fu;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0Fu;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // `at` is below the size here, so the subtraction cannot wrap.
  if (in.size() - at < length) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(in[at + k]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = cp << 6 | (next & 0x3Fu);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{cp, length};
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  // Enough for any input: sequences of one to three bytes give one unit, and four bytes give two.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto c = DecodeUtf8(in, i);
    if (!c) {
      return std::nullopt;
    }
    const std::uint32_t cp = c->code;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += c->length;
  }
  return out;
}

} // namespace vantorell

namespace vantorell {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` that is not a
// control character (C0, DEL, C1), or 0.
std::size_t PrintableLength(std::string_view s) noexcept {
  const auto c = DecodeUtf8(s, 0);
  if (!c || c->code < 0x20 || (c->code >= 0x7F && c->code < 0xA0)) {
    return 0; // malformed, or a C0 or C1 control, or DEL
  }
  return c->length;
}

} // namespace

std::string QuoteName(std::string_view name) {
  if (name.empty()) {
    return "''";
  }
  bool plain = true;
  for (std::size_t at = 0; at < name.size() && plain;) {
    const std::size_t length = PrintableLength(name.substr(at));
    // A zero length does not advance `at`, but it clears `plain`, which ends the loop.
    plain = length != 0;
    at += length;
  }
  if (plain) {
    return std::string(name);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool quoted = false; // inside '...'
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = PrintableLength(name.substr(at));
    if (length != 0) {
      if (!quoted) {
        out += '\'';
        quoted = true;
      }
      if (name[at] == '\'') {
        // Closes the quotes, adds an escaped quote and opens them again, so `quoted` stays true.
        out += "'\\''";
      } else {
        out.append(name.substr(at, length));
      }
      at += length;
      continue;
    }
    if (quoted) {
      out += '\'';
      quoted = false;
    }
    // Only one byte is taken, even from a longer control character. U+0085 is C2 85: C2 is escaped
    // first, then 85 is malformed on its own and escaped in turn.
    const auto c = static_cast<unsigned char>(name[at++]);
    out += "$'";
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case 0x1B: out += "\\e"; break;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    // Closing after each byte keeps a following digit out of the hex escape.
    out += '\'';
  }
  if (quoted) {
    out += '\'';
  }
  return out;
}

} // namespace vantorell
