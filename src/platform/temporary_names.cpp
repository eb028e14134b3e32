/*
 * Slots change hands through their atomic state alone, so adding threads never wait for one
 * another, and a signal handler passes over a slot whose name is still being copied.
 */
#include "platform/temporary_names.hpp"

#include <cstring>
#if defined(_WIN32)
#include "platform/file.hpp"
#else
#include <unistd.h>
#endif

namespace vantorell::platform {

int TemporaryNames::Add(const char *path) noexcept {
  const std::size_t length = std::strlen(path);
  // The terminator must fit too, so the longest path taken has 4095 bytes.
  if (length >= kMaxName) {
    return -1;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slots_[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      std::memcpy(slots_[i].name, path, length + 1);
      // Stored after the copy, with release: whoever loads 2 with acquire, as UnlinkAll() and
      // Count() do, sees the whole name.
      slots_[i].state.store(2, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TemporaryNames::Remove(int slot) noexcept {
  if (slot >= 0 && static_cast<std::size_t>(slot) < kSlots) {
    slots_[static_cast<std::size_t>(slot)].state.store(0, std::memory_order_release);
  }
}

void TemporaryNames::UnlinkAll() noexcept {
  for (Slot &slot : slots_) {
    if (slot.state.load(std::memory_order_acquire) == 2) {
#if defined(_WIN32)
      RemoveFile(slot.name); // UTF-8, through the wide functions
#else
      (void)::unlink(slot.name);
#endif
    }
  }
}

std::size_t TemporaryNames::Count() const noexcept {
  std::size_t count = 0;
  for (const Slot &slot : slots_) {
    count += slot.state.load(std::memory_order_acquire) == 2 ? 1 : 0;
  }
  return count;
}

} // namespace vantorell::platform
