// A file call's source, read as its kind asks: a regular file by path, or a
// stream (a fifo, a character device such as /dev/stdin) that is read once,
// in order, from the bytes already sniffed on.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.hpp"
#include "platform/file.hpp"

namespace vantorell::api {

struct OpenedStream {
  bool is_stream = false;
  platform::File file;              // the stream, when is_stream
  std::vector<std::uint8_t> head{}; // the first bytes, already taken from it
};

// How many bytes tell every format apart (and a BMP's bit count).
inline constexpr std::size_t kSniffSize = 32;

// Opens `path` and reads its first kSniffSize bytes (fewer when it is
// shorter). A regular file is closed again: the route that reads it opens it
// itself. Fills `failure` with the path, the reason and errno.
[[nodiscard]] Result<OpenedStream> OpenAndSniff(const char *path, Failure &failure);

// Returns all of the source's bytes: the rest of a stream behind its head,
// or the whole regular file.
[[nodiscard]] Result<std::vector<std::uint8_t>> ReadWhole(const char *path, OpenedStream opened,
                                                          Failure &failure);

} // namespace vantorell::api
