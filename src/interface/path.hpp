// The caller's UTF-16 paths, converted strictly to UTF-8, the form every path
// takes inside the library on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/status.hpp"
#include "vantorell/vantorell.h"

namespace vantorell {

#if defined(_WIN32)
// Up to the wide functions' 32 767 UTF-16 units, each at most 3 bytes of
// UTF-8: too large for the call's frame, so the buffer is on the heap.
inline constexpr std::size_t kMaxPathUnits = 32767;
using PathBuffer = std::string;
#else
inline constexpr std::size_t kPathBufferSize = 4096; // PATH_MAX, terminator included
using PathBuffer = std::array<char, kPathBufferSize>;
#endif

// Converts a zero-terminated UTF-16 path into `out`, zero-terminated.
// Returns Status::Ok, Status::Argument when the path is null, is not valid
// UTF-16 or is too long, or (on Windows) Status::Memory.
[[nodiscard]] Status NarrowPath(const vantorell_char16 *wide, PathBuffer &out) noexcept;

} // namespace vantorell
