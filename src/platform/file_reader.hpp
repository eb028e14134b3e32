// Reading a file through one buffer, for parsers that take it piece by piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/status.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vantorell::platform {

// Reads from a file through one buffer; large reads go straight to their place.
class FileReader {
public:
  FileReader(const File &file, std::uint8_t *buffer, std::size_t capacity) noexcept
      : file_(file), buffer_(buffer), capacity_(capacity) {}

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Forgets what is buffered, for a file whose position has been moved.
  void Discard() noexcept { begin_ = end_ = 0; }

  // What has been read from the file but not yet taken.
  [[nodiscard]] std::span<const std::uint8_t> Buffered() const noexcept {
    return {buffer_ + begin_, end_ - begin_};
  }

  // The system error of the read that failed, taken right after it.
  [[nodiscard]] int system_error() const noexcept { return system_error_; }

  [[nodiscard]] Status ReadExact(std::uint8_t *out, std::size_t size) {
    const std::size_t cached = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, cached);
    begin_ += cached;
    out += cached;
    size -= cached;
    if (size == 0) {
      return Status::Ok;
    }
    if (size >= capacity_) {
      auto got = file_.ReadUpTo(out, size);
      if (!got.ok()) {
        system_error_ = SystemError();
        return got.status();
      }
      return got.value() == size ? Status::Ok : Status::Format;
    }
    const Status filled = Fill();
    if (filled != Status::Ok) {
      return filled;
    }
    if (end_ < size) {
      return Status::Format;
    }
    std::memcpy(out, buffer_, size);
    begin_ = size;
    return Status::Ok;
  }

  // Returns a view of the next `size` bytes (at most the capacity), valid
  // until the next call.
  [[nodiscard]] Result<std::span<const std::uint8_t>> Take(std::size_t size) {
    if (end_ - begin_ < size) {
      const Status filled = Fill();
      if (filled != Status::Ok) {
        return filled;
      }
      if (end_ < size) {
        return Status::Format;
      }
    }
    const std::span<const std::uint8_t> view(buffer_ + begin_, size);
    begin_ += size;
    return view;
  }

  [[nodiscard]] Status Skip(std::size_t size) {
    std::uint8_t sink[4];
    return ReadExact(sink, size); // only row padding is skipped: 3 bytes at most
  }

private:
  // Moves what is left to the front and reads behind it.
  Status Fill() {
    const std::size_t left = end_ - begin_;
    std::memmove(buffer_, buffer_ + begin_, left);
    begin_ = 0;
    end_ = left;
    auto got = file_.ReadUpTo(buffer_ + left, capacity_ - left);
    if (!got.ok()) {
      system_error_ = SystemError();
      return got.status();
    }
    end_ += got.value();
    return Status::Ok;
  }

  const File &file_;
  std::uint8_t *buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int system_error_ = 0;
};

} // namespace vantorell::platform
