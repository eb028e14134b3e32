/*
 * Turns statuses into text and fills the failure records that carry them. A failing step starts a
 * record with SetFailure, and its callers add to it through CompleteFailure on the way up.
 * FailureText finally joins the parts into one line, taking the table's message when no reason was
 * recorded.
 */
#include "common/status.hpp"

#include <cerrno>
#include <cstring>

#include "common/utf.hpp"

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
    {Status::WrongKey, "the decrypted image looks like noise: wrong key, or not encrypted with "
                       "this key?"},
};
} // namespace

const char *StatusMessage(Status status) noexcept {
  return StatusMessage(StatusCode(status));
}

const char *StatusMessage(std::int32_t code) noexcept {
  // Codes are compared as integers, so a number outside the enum needs no cast and simply matches
  // no row; a status without a row ends the same way.
  for (const Entry &entry : kMessages) {
    if (StatusCode(entry.status) == code) {
      return entry.message;
    }
  }
  return "unknown result code";
}

Failure MakeFailure(Status status, std::string_view subject, std::string reason, int system_error) {
  return Failure{status, std::string(subject), std::move(reason), system_error};
}

Status SetFailure(Failure *failure, Status status, std::string_view subject, std::string reason,
                  int system_error) {
  // The whole record is replaced, so details from an earlier failure do not survive.
  if (failure != nullptr) {
    *failure = MakeFailure(status, subject, std::move(reason), system_error);
  }
  return status;
}

Status CompleteFailure(Failure *failure, Status status, std::string_view subject,
                       std::string reason, int system_error) {
  if (failure != nullptr) {
    failure->status = status;
    // Each field is tested on its own, so a subject from below can end up beside a reason given
    // here.
    if (failure->subject.empty()) {
      failure->subject = subject;
    }
    if (failure->reason.empty()) {
      failure->reason = std::move(reason);
    }
    if (failure->system_error == 0) {
      failure->system_error = system_error;
    }
  }
  return status;
}

std::string FailureText(const Failure &failure) {
  std::string text = failure.subject.empty() ? std::string() : QuoteName(failure.subject);
  const auto append = [&text](std::string_view part) {
    if (!part.empty()) {
      if (!text.empty()) {
        text += ": ";
      }
      text += part;
    }
  };
  // Both branches become a std::string that lives until append has copied it. With subject a.bmp,
  // no reason and Status::Source, the text is now "a.bmp: cannot open or read the source".
  append(failure.reason.empty() ? StatusMessage(failure.status) : failure.reason);
#if !defined(_WIN32)
  // Windows' codes are GetLastError()'s, which strerror does not know.
  if (failure.system_error != 0 &&
      !(failure.status == Status::Key && failure.system_error == ENOENT)) {
    append(std::strerror(failure.system_error));
  }
#endif
  return text;
}

} // namespace vantorell
