// keygen: a fresh key from the library's generator, written by its saver so
// that no other user can read it, and never printed.
#include <cerrno>
#include <cstdio>
#include <string>

#include "cli.hpp"

namespace vantorell::cli {

int RunKeygen(bool force, const std::string &file) {
  const char *path = file.empty() ? vantorell_key_file() : file.c_str();
  if (path == nullptr) {
    return Fail("keygen", "no key file location: set VANTORELL_KEY_FILE or HOME");
  }
  const std::string where = path; // vantorell_key_file's text lasts until the next call
  vantorell_key key{};
  if (vantorell_key_generate(&key) != VANTORELL_OK) {
    return FailLastCall();
  }
  const std::int32_t status = vantorell_key_write(
      &key, where.c_str(), VANTORELL_KEY_MAKE_FOLDERS | (force ? VANTORELL_KEY_REPLACE : 0u));
  const int error = errno;
  key = vantorell_key{};
  if (status != VANTORELL_OK) {
    // The command's own way out of the two refusals that an option answers.
    if (error == EEXIST) {
      return Fail(where, "a key already exists (use --force to replace it)");
    }
    if (error == ELOOP) {
      return Fail(where, "is a symbolic link: a key is never written through one (remove it, or "
                         "use --force to replace the link itself)");
    }
    return FailLastCall();
  }
  std::printf("vantorell: wrote a new key to %s\n", where.c_str());
  return 0;
}

} // namespace vantorell::cli
