#include "common/status.hpp"

namespace vantorell {

namespace {
struct Entry {
  Status status;
  const char *message;
};

// One table for every code; hosts print these after the file name.
constexpr Entry kMessages[] = {
    {Status::Ok, "done"},
    {Status::Argument, "invalid argument (a null pointer, a bad size, stride or layout, or a path "
                       "that is not valid UTF-16 or too long)"},
    {Status::Key, "no usable key (missing, unreadable, malformed, zero seed, or readable by "
                  "group or others)"},
    {Status::Source, "cannot open or read the source"},
    {Status::Format, "not a supported 24-bit uncompressed BMP, or truncated"},
    {Status::TooLarge, "image too large (width x height exceeds 2^29 - 1)"},
    {Status::Memory, "out of memory"},
    {Status::Destination, "cannot write the destination"},
    {Status::Cancelled, "cancelled"},
};
} // namespace

const char *StatusMessage(Status status) noexcept {
  return StatusMessage(StatusCode(status));
}

const char *StatusMessage(std::int32_t code) noexcept {
  for (const Entry &entry : kMessages) {
    if (StatusCode(entry.status) == code) {
      return entry.message;
    }
  }
  return "unknown result code";
}

} // namespace vantorell
