// keygen: a fresh key from the operating system's random source, written so
// that no other user can read it, and never printed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cipher/key.hpp"
#include "cli.hpp"
#include "platform/file.hpp"
#include "replace.hpp"

namespace vantorell::cli {

namespace {

// Creates the folders above `path`, like mkdir -p, with mode 0700.
bool MakeParents(const std::string &path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Writes the key text as a private file: mode 0600, never through a symbolic
// link, and replacing an existing file only when `replace` is set. Returns
// "" or why it failed.
std::string WriteKey(const std::string &path, const std::string &text, bool replace, int &error) {
  platform::ReplaceOptions options;
  options.private_file = true;
  options.replace_existing = replace;
  options.temporaries = &Temporaries();
  const auto *data = reinterpret_cast<const std::uint8_t *>(text.data());
  const bool written = ReplaceWhole(path, {data, text.size()}, options) == Status::Ok;
  error = written ? 0 : platform::SystemError();
  if (written) {
    return "";
  }
  // No system call failed: something other than a regular file is in the way.
  return error != 0 ? std::strerror(error) : "not a regular file";
}

} // namespace

int RunKeygen(bool force, const std::string &file) {
  std::string path = file;
  if (path.empty()) {
    auto found = KeyFileDefaultPath();
    if (!found.ok()) {
      return Fail("keygen", "no key file location: set VANTORELL_KEY_FILE or HOME");
    }
    path = found.value();
  }
  CipherKey key;
  unsigned char bytes[7];
  do {
    if (!platform::RandomBytes(bytes, sizeof bytes)) {
      return Fail("keygen", "the random source failed");
    }
    key.keystream_seed = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  } while (key.keystream_seed == 0);
  key.initial_chain = {bytes[4], bytes[5], bytes[6]};
  const std::string text = KeyFormat(key);
  std::memset(bytes, 0, sizeof bytes);

  if (!MakeParents(path)) {
    return Fail(path, std::string("cannot create its folder: ") + std::strerror(errno));
  }
  struct stat st {};
  const bool trailing_slash = !path.empty() && path.back() == '/';
  if (trailing_slash || (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return Fail(path, "is a folder: name the key file inside it");
  }
  if (::lstat(path.c_str(), &st) == 0 && !force) {
    if (S_ISLNK(st.st_mode)) {
      return Fail(path, "is a symbolic link: a key is never written through one (remove it, or "
                        "use --force to replace the link itself)");
    }
    if (!S_ISREG(st.st_mode)) {
      return Fail(path, "is not a regular file");
    }
    return Fail(path, "a key already exists (use --force to replace it)");
  }
  int error = 0;
  if (const std::string why = WriteKey(path, text, force, error); !why.empty()) {
    if (error == EEXIST) { // made by someone else since the check
      return Fail(path, "a key already exists (use --force to replace it)");
    }
    return Fail(path, "cannot write the key: " + why);
  }
  std::printf("vantorell: wrote a new key to %s\n", path.c_str());
  return 0;
}

} // namespace vantorell::cli
