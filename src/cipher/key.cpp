/*
 * Reads a key from text or from a file, words each way this can fail as a sentence for the user,
 * and formats a key back into text. The file loaders differ in the platform function that reads
 * the file; KeyFromFile then either reports the file's fault or passes the contents on to be
 * parsed. Parse tests for the exact form first and looks for a more specific fault only when the
 * length or the colon is wrong. KeyParse drops that fault, while KeyParseText turns it into a
 * reason that follows the key's name.
 */
#include "cipher/key.hpp"

#include "common/hex.hpp"
#include "common/utf.hpp"
#include "platform/file.hpp"
#include "platform/key_location.hpp"

namespace vantorell {

namespace {

// None means that the key was filled in. The others choose a sentence in ParseFaultReason, so a
// new value needs its own case there or it gets the general text.
enum class ParseFault {
  None,
  Malformed,
  ShortField,
  ZeroSeed,
  ByteOrderMark,
  HexPrefix,
  ExtraLines
};

// A key file is read up to this size, so that a key with something extra
// (a byte-order mark, a second line) is told as such, not as too large.
constexpr std::size_t kKeyFileReadLimit = 4096;

// Whether `text` is a key line whose seed or chain lacks digits
// ("9e3779b:0a1b2c"): hex digits, one ':', fewer than 8 or 6 on a side.
bool ShortField(std::string_view text) noexcept {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view seed = text.substr(0, colon);
  const std::string_view chain = text.substr(colon + 1);
  // At least one side must be short and neither too long: 7 and 6 digits pass, while 8 and 6, or 9
  // and 5, do not. An empty side is left to be reported as malformed.
  return !seed.empty() && !chain.empty() && seed.size() <= 8 && chain.size() <= 6 &&
         (seed.size() < 8 || chain.size() < 6) && HexParse32(seed) && HexParse32(chain);
}

// The faults that editors and habits add around a good key, told apart from
// a malformed one.
ParseFault Decoration(std::string_view text) noexcept {
  // The first match wins, so a text with both a byte-order mark and a second line is told about
  // the mark only.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return ParseFault::ByteOrderMark;
  }
  if (text.starts_with("0x") || text.starts_with("0X")) {
    return ParseFault::HexPrefix;
  }
  const std::size_t end = text.find('\n');
  // A newline that ends the text is no extra line; something must follow it. A blank second line
  // counts: 15 characters and two LFs have the first newline at 15, and 16 < 17.
  if (end != std::string_view::npos && end + 1 < text.size()) {
    return ParseFault::ExtraLines;
  }
  return ShortField(text) ? ParseFault::ShortField : ParseFault::Malformed;
}

// Writes to `key` only when it returns None; on any fault the caller's key is left as it was.
ParseFault Parse(std::string_view text, CipherKey &key) noexcept {
  // Decoration needs the text with its line ending: after one LF is removed, a key followed by a
  // blank line would look like a single ended line.
  const std::string_view whole = text;
  // A three-byte mark before a bare key already makes 18 bytes, over the limit of 17, so texts
  // that are too long are still examined for a specific fault.
  if (text.size() > kKeyFileMaxSize) {
    return Decoration(whole);
  }
  // One line, ended by LF, by CRLF as Windows editors write it, or by nothing.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // 8 digits, the colon and 6 digits make 15. The size is tested first, so that index 8 exists
  // when it is read.
  if (text.size() != 15 || text[8] != ':') {
    return Decoration(whole);
  }
  const auto seed = HexParse32(text.substr(0, 8));
  const auto chain = HexParse32(text.substr(9, 6));
  if (!seed || !chain) {
    return ParseFault::Malformed;
  }
  // An xorshift generator started at zero stays at zero, so such a seed would give a keystream
  // that never changes.
  if (*seed == 0) {
    return ParseFault::ZeroSeed;
  }
  key.keystream_seed = *seed;
  // The first two digits are the highest byte: "0a1b2c" becomes 0x0a, 0x1b, 0x2c, the order in
  // which KeyFormat writes them back.
  key.initial_chain = {static_cast<std::uint8_t>(*chain >> 16),
                       static_cast<std::uint8_t>(*chain >> 8), static_cast<std::uint8_t>(*chain)};
  return ParseFault::None;
}

// Fills a key failure: the reason names the path itself, so there is no
// separate subject.
Status KeyFailure(Failure *failure, std::string reason, int system_error = 0) {
  return SetFailure(failure, Status::Key, {}, std::move(reason), system_error);
}

// Declared ahead for the public functions below; the definitions follow in the second unnamed
// namespace, which is the same namespace within this source file.
Result<CipherKey> KeyFromFile(const std::string &name, const platform::PrivateFile &file,
                              Failure *failure);
const char *ParseFaultReason(ParseFault fault) noexcept;

} // namespace

Result<std::string> KeyFileDefaultPath() {
  auto location = platform::KeyFileLocation();
  if (!location) {
    return Status::Key;
  }
  return std::move(*location);
}

std::optional<CipherKey> KeyParse(std::string_view text) noexcept {
  CipherKey key;
  if (Parse(text, key) != ParseFault::None) {
    return std::nullopt;
  }
  return key;
}

Result<CipherKey> KeyParseText(std::string_view text, std::string_view name, Failure *failure) {
  CipherKey key;
  const ParseFault fault = Parse(text, key);
  if (fault == ParseFault::None) {
    return key;
  }
  // The reasons begin with a space, so that the name and the reason join into one sentence.
  return KeyFailure(failure, std::string(name) + ParseFaultReason(fault));
}

std::string KeyFormat(const CipherKey &key) {
  // Shifting takes the highest byte first whatever the machine's byte order. The whole text is 8 +
  // 1 + 6 digits and colon plus LF, 16 characters, which Parse accepts.
  const std::uint8_t seed[4] = {static_cast<std::uint8_t>(key.keystream_seed >> 24),
                                static_cast<std::uint8_t>(key.keystream_seed >> 16),
                                static_cast<std::uint8_t>(key.keystream_seed >> 8),
                                static_cast<std::uint8_t>(key.keystream_seed)};
  return HexEncode(seed) + ':' + HexEncode(key.initial_chain) + '\n';
}

Result<CipherKey> KeyLoadFile(const char *path, Failure *failure) {
  // `path` must not be null, since a std::string is made from it for the messages.
  return KeyFromFile(path, platform::ReadPrivateFile(path, kKeyFileReadLimit), failure);
}

Result<CipherKey> KeyLoadExplicit(const char *path, Failure *failure) {
  return KeyFromFile(path, platform::ReadKeySource(path, kKeyFileReadLimit), failure);
}

namespace {

Result<CipherKey> KeyFromFile(const std::string &path, const platform::PrivateFile &file,
                              Failure *failure) {
  const std::string name = QuoteName(path);
  // Every fault returns from inside the switch, so the contents are parsed only after None. The
  // system error is passed on for Missing and Unreadable; the other faults are judgements about
  // the file and carry 0.
  switch (file.fault) {
  case platform::PrivateFileFault::None: break;
  case platform::PrivateFileFault::Missing:
    return KeyFailure(failure, "no key file at " + name + ": run 'vantorell keygen' to make one",
                      file.system_error);
  case platform::PrivateFileFault::NotRegular:
    return KeyFailure(failure, name + " is not a regular file");
  case platform::PrivateFileFault::Exposed:
    return KeyFailure(failure,
                      name + " can be read by group or others: run 'chmod 600 " + name + "'");
  case platform::PrivateFileFault::Writable:
    return KeyFailure(failure, name +
                                   " can be written by group or others, who could swap the "
                                   "key: run 'chmod 600 " +
                                   name + "'");
  case platform::PrivateFileFault::TooLarge:
    return KeyFailure(failure, name + " is larger than a key file");
  case platform::PrivateFileFault::Unreadable:
    return KeyFailure(failure, "cannot read " + name, file.system_error);
  }
  return KeyParseText(file.contents, name, failure);
}

// What is wrong with a key's text, after its name.
const char *ParseFaultReason(ParseFault fault) noexcept {
  switch (fault) {
  // None has no sentence of its own and falls through to the general text after the switch, as
  // would a value outside the enumeration.
  case ParseFault::None: break;
  case ParseFault::Malformed: return " is not a key (expected 8 hex digits, ':', 6 hex digits)";
  case ParseFault::ShortField:
    return " has too few hex digits: a key is 8 hex digits, ':', 6 hex digits";
  case ParseFault::ByteOrderMark:
    return " begins with a UTF-8 byte-order mark: save it as plain text, or run 'vantorell "
           "keygen --force'";
  case ParseFault::HexPrefix: return " begins with '0x': write the key's hex digits without it";
  case ParseFault::ExtraLines: return " has more than one line: a key file holds one line only";
  case ParseFault::ZeroSeed:
    return " has a zero seed; run 'vantorell keygen --force' for a new key";
  }
  return " is not a key";
}

} // namespace

Result<CipherKey> KeyLoad(Failure *failure) {
  auto path = KeyFileDefaultPath();
  if (!path.ok()) {
    return KeyFailure(failure, std::string("no key file: set ") + platform::kKeyLocationVariables);
  }
  // `path` is a local that outlives this call, so the pointer stays valid while the file is read
  // and the messages are built.
  return KeyLoadFile(path->c_str(), failure);
}

} // namespace vantorell
