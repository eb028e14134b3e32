// The caller's UTF-16 paths, converted into narrow path buffers of the call's
// own frame: UTF-8 on POSIX systems, the ANSI code page on Windows.
#pragma once

#include <array>
#include <cstddef>

#include "common/status.hpp"
#include "vantorell/vantorell.h"

namespace vantorell {

#if defined(_WIN32)
inline constexpr std::size_t kPathBufferSize = 260; // MAX_PATH, terminator included
#else
inline constexpr std::size_t kPathBufferSize = 4096; // PATH_MAX, terminator included
#endif

using PathBuffer = std::array<char, kPathBufferSize>;

// Converts a zero-terminated UTF-16 path into `out`, zero-terminated.
// Returns Status::Ok, or Status::Argument when the path is null, is not
// valid UTF-16 (or has no narrow form), or does not fit the buffer.
[[nodiscard]] Status NarrowPath(const vantorell_char16 *wide, PathBuffer &out) noexcept;

} // namespace vantorell
