/*
 * Puts errno and the Win32 last error behind the same calls, and fills buffers from rand_s,
 * getentropy or getrandom, depending on the platform built for.
 */
#include "platform/system.hpp"

#if defined(_WIN32)
#define _CRT_RAND_S
#include <cstdlib>
#include <cstring>
#include <windows.h>
#else
#include <cerrno>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace vantorell::platform {

#if defined(_WIN32)

// SystemError() lives with the Win32 file layer.

void SetSystemError(int error) noexcept {
  SetLastError(static_cast<DWORD>(error));
}

bool RandomBytes(void *buffer, std::size_t size) noexcept {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) {
      // rand_s reports through its return value, so the last error is set here for callers that
      // read SystemError().
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    // Each call gives one 4-byte word, the last perhaps used in part: 10 bytes take 4, 4 and 2.
    const std::size_t take = size < sizeof word ? size : sizeof word;
    std::memcpy(out, &word, take);
    out += take;
    size -= take;
  }
  return true;
}

#else

int SystemError() noexcept {
  return errno;
}

void SetSystemError(int error) noexcept {
  errno = error;
}

bool RandomBytes(void *buffer, std::size_t size) noexcept {
  auto *out = static_cast<unsigned char *>(buffer);
#if defined(__EMSCRIPTEN__)
  // The browser's source (crypto.getRandomValues), 256 bytes a call at most.
  while (size > 0) {
    const std::size_t take = size < 256 ? size : 256;
    if (::getentropy(out, take) != 0) {
      return false;
    }
    out += take;
    size -= take;
  }
#else
  while (size > 0) {
    // May give fewer bytes than asked, so the loop goes on from there; EINTR means none came, and
    // the call is repeated.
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
#endif
  return true;
}

#endif

} // namespace vantorell::platform
