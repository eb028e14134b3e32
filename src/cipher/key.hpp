// The key file: one line "SSSSSSSS:RRGGBB" (seed, then the initial chaining
// bytes red, green, blue, in hex), optionally ended by LF or CRLF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cipher/cipher.hpp"
#include "common/status.hpp"

namespace vantorell::platform {
class TemporaryNames;
}

namespace vantorell {

// The longest key file we accept: 15 characters and CRLF.
inline constexpr std::size_t kKeyFileMaxSize = 17;

// Returns where the key is looked for (platform::KeyFileLocation), or
// Status::Key when no variable gives a location.
[[nodiscard]] Result<std::string> KeyFileDefaultPath();

// Returns the key parsed from file contents, or nothing when they are malformed
// or the seed is zero.
[[nodiscard]] std::optional<CipherKey> KeyParse(std::string_view text) noexcept;

// Returns the key parsed from `text`, or Status::Key with the specific fault
// in `failure` (when given) as one sentence that begins with `name` ("the
// key begins with '0x': write the key's hex digits without it").
[[nodiscard]] Result<CipherKey> KeyParseText(std::string_view text, std::string_view name,
                                             Failure *failure);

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

// How KeySave writes a key file.
struct KeySaveOptions {
  // Replace an existing key file (a symbolic link in its place is replaced
  // itself, never followed).
  bool replace = false;
  // Make the missing folders above the file, readable by their owner only.
  bool make_folders = false;
  // Where the temporary file's name is kept while it exists; may be null.
  platform::TemporaryNames *temporaries = nullptr;
};

// Writes `key` as a new key file at `path`, readable by its owner only and
// never through a symbolic link. Returns Status::Ok, or
// Status::Destination with `failure` filled: the path as subject, and EEXIST
// for a key that is there, ELOOP for a link, EISDIR for a folder.
[[nodiscard]] Status KeySave(const CipherKey &key, const std::string &path,
                             const KeySaveOptions &options, Failure *failure);

} // namespace vantorell
