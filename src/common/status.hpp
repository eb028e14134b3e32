// Result codes shared by every subsystem, and the value-or-error type that
// carries them. The numeric values are the public ABI codes of vantorell.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vantorell/vantorell.h"

namespace vantorell {

enum class Status : std::int32_t {
  Ok = VANTORELL_OK,
  Argument = VANTORELL_E_ARGUMENT,
  Key = VANTORELL_E_KEY,
  Source = VANTORELL_E_SOURCE,
  Format = VANTORELL_E_FORMAT,
  TooLarge = VANTORELL_E_TOO_LARGE,
  Memory = VANTORELL_E_MEMORY,
  Destination = VANTORELL_E_DESTINATION,
  // Only the full API's calls return it (VANTORELL_E_CANCELLED in api.h).
  Cancelled = 8,
  // A checked decryption gave noise (VANTORELL_E_WRONG_KEY in api.h).
  WrongKey = 9,
};

// Returns a short plain-words message for a status ("the source cannot be read").
[[nodiscard]] const char *StatusMessage(Status status) noexcept;

// Returns the message for a raw result code, or "unknown result code";
// for hosts that only see the integer.
[[nodiscard]] const char *StatusMessage(std::int32_t code) noexcept;

[[nodiscard]] constexpr std::int32_t StatusCode(Status status) noexcept {
  return static_cast<std::int32_t>(status);
}

// What went wrong, in more words than a status. Operations that take a
// `Failure *` fill it when they fail (a null pointer asks for nothing).
struct Failure {
  Status status = Status::Ok;
  // The file the failure is about: the source, the destination or the key file.
  std::string subject;
  // The first specific reason in plain words, without the subject ("8 bits per
  // pixel; only 24-bit BMP is read"); empty when StatusMessage says it all.
  std::string reason;
  // errno (GetLastError() on Windows) of the system call that failed; 0 when
  // no system call failed (a bad header, a bad key).
  int system_error = 0;
};

// Failures are made here and nowhere else. MakeFailure gives a new one;
// SetFailure fills `failure` (when given) with a new one; CompleteFailure
// sets the status and fills in only what the step below left empty (its
// subject, its reason, its system error). The last two return `status`.
[[nodiscard]] Failure MakeFailure(Status status, std::string_view subject, std::string reason = {},
                                  int system_error = 0);
[[nodiscard]] Status SetFailure(Failure *failure, Status status, std::string_view subject,
                                std::string reason = {}, int system_error = 0);
[[nodiscard]] Status CompleteFailure(Failure *failure, Status status, std::string_view subject,
                                     std::string reason = {}, int system_error = 0);

// A failure as one line of UTF-8: "SUBJECT: REASON: SYSTEM WORDS", each part
// only where it is known, the subject quoted when it is not plain UTF-8. A
// missing key file's reason already says so, and gets no system words.
[[nodiscard]] std::string FailureText(const Failure &failure);

// A value or the status that explains why there is none.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::move(value)) {}
  Result(Status status) : state_(status) {}

  [[nodiscard]] bool ok() const noexcept { return std::holds_alternative<T>(state_); }
  [[nodiscard]] Status status() const noexcept {
    return ok() ? Status::Ok : std::get<Status>(state_);
  }
  [[nodiscard]] T &value() & { return std::get<T>(state_); }
  [[nodiscard]] const T &value() const & { return std::get<T>(state_); }
  [[nodiscard]] T &&value() && { return std::get<T>(std::move(state_)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

private:
  std::variant<T, Status> state_;
};

} // namespace vantorell
