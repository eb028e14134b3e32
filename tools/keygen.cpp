// keygen: a fresh key from the operating system's random source, written so
// that no other user can read it, and never printed.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cipher/key.hpp"
#include "cli.hpp"

namespace vantorell::cli {

namespace {

bool FillRandom(void *buffer, std::size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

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

// Writes the whole key text to a new file; returns an errno-style message or "".
std::string WriteNew(const std::string &path, const std::string &text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::strerror(errno);
  }
  std::string error;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0) {
    error = std::strerror(errno);
  }
  if (::close(fd) != 0 && error.empty()) {
    error = std::strerror(errno);
  }
  if (!error.empty()) {
    ::unlink(path.c_str());
  }
  return error;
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
    if (!FillRandom(bytes, sizeof bytes)) {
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
  if (::lstat(path.c_str(), &st) == 0) {
    if (!force) {
      return Fail(path, "a key already exists (use --force to replace it)");
    }
    if (S_ISDIR(st.st_mode)) {
      return Fail(path, "is a folder");
    }
    unsigned char salt[8];
    if (!FillRandom(salt, sizeof salt)) {
      return Fail("keygen", "the random source failed");
    }
    std::string temporary = path + ".";
    for (const unsigned char b : salt) {
      temporary += "0123456789abcdef"[b >> 4];
      temporary += "0123456789abcdef"[b & 0xf];
    }
    temporary += ".tmp";
    if (const std::string error = WriteNew(temporary, text); !error.empty()) {
      return Fail(path, "cannot write the key: " + error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      const std::string error = std::strerror(errno);
      ::unlink(temporary.c_str());
      return Fail(path, "cannot replace the key: " + error);
    }
  } else if (const std::string error = WriteNew(path, text); !error.empty()) {
    return Fail(path, "cannot write the key: " + error);
  }
  std::printf("vantorell: wrote a new key to %s\n", path.c_str());
  return 0;
}

} // namespace vantorell::cli
