// A fixed table of the temporary files that are being written, so that a
// signal handler can remove them. Adding and removing are lock-free, and
// UnlinkAll() is async-signal-safe: it only reads the table and unlinks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace vantorell::platform {

class TemporaryNames {
public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxName = 4096; // PATH_MAX, terminator included

  // Records a name. Returns its slot, or -1 when the table is full or the name
  // too long (that file is then not removed on a signal).
  [[nodiscard]] int Add(const char *path) noexcept;

  // Forgets the name in `slot` (a no-op for -1).
  void Remove(int slot) noexcept;

  // Unlinks every recorded name. Async-signal-safe.
  void UnlinkAll() noexcept;

  // Returns how many names are recorded now.
  [[nodiscard]] std::size_t Count() const noexcept;

private:
  struct Slot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 holds a name
    char name[kMaxName];
  };
  std::array<Slot, kSlots> slots_{};
};

} // namespace vantorell::platform
