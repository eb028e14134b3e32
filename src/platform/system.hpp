// The system's error numbers and random source, the same on every platform.
#pragma once

#include <cstddef>

namespace vantorell::platform {

// The error of the system call that failed last on this thread: errno on
// POSIX, GetLastError() on Windows. Platform functions that fail keep it
// intact through their own cleanup.
[[nodiscard]] int SystemError() noexcept;

// Sets that error (errno, or SetLastError on Windows).
void SetSystemError(int error) noexcept;

// Keeps the current system error across cleanup that may change it (close,
// unlink): saved when made, restored when it goes out of scope.
class SystemErrorKeeper {
public:
  SystemErrorKeeper() noexcept : saved_(SystemError()) {}
  ~SystemErrorKeeper() { SetSystemError(saved_); }
  SystemErrorKeeper(const SystemErrorKeeper &) = delete;
  SystemErrorKeeper &operator=(const SystemErrorKeeper &) = delete;

private:
  int saved_;
};

// Fills `buffer` from the operating system's random source. Returns false,
// with the system error set, when the source fails.
[[nodiscard]] bool RandomBytes(void *buffer, std::size_t size) noexcept;

} // namespace vantorell::platform
