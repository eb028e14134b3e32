// The wall around every exported call: no exception leaves it, and errno
// (GetLastError() on Windows) ends up as the failed system call's error after
// a failure, else as the caller had it.
#pragma once

#include <utility>

#include "common/status.hpp"
#include "platform/system.hpp"

namespace vantorell {

// Runs body(failure) and returns its status; std::bad_alloc, or a foreign
// exception from below, becomes Status::Memory. `settle(status, failure)`
// runs before the system error is set, so that what it does (keeping the
// reason in words) cannot change it.
template <class Body, class Settle> Status CallBehindWall(Body &&body, Settle &&settle) noexcept {
  const int caller_error = platform::SystemError();
  Failure failure;
  Status status = Status::Memory;
  try {
    status = std::forward<Body>(body)(failure);
  } catch (...) {
    status = Status::Memory;
  }
  std::forward<Settle>(settle)(status, failure);
  platform::SetSystemError(status != Status::Ok && failure.system_error != 0 ? failure.system_error
                                                                             : caller_error);
  return status;
}

// The same for calls that keep no reason.
template <class Body> Status CallBehindWall(Body &&body) noexcept {
  return CallBehindWall(std::forward<Body>(body), [](Status, const Failure &) noexcept {});
}

} // namespace vantorell
