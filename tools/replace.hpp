// Writing a whole file at once, for the command line's outputs: images made in
// memory, histograms and keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/status.hpp"
#include "platform/file.hpp"

namespace vantorell::cli {

// Writes `bytes` over `path` through a temporary file beside it. Returns
// Status::Ok, or the failure with its reason left in platform::SystemError()
// (0 when something other than a regular file is in the way).
[[nodiscard]] inline Status ReplaceWhole(const std::string &path,
                                         std::span<const std::uint8_t> bytes,
                                         const platform::ReplaceOptions &options) {
  auto replacement = platform::Replacement::Create(path.c_str(), options);
  if (!replacement.ok()) {
    return replacement.status();
  }
  const Status status = replacement->Write(bytes.data(), bytes.size());
  return status == Status::Ok ? replacement->Commit() : status;
}

} // namespace vantorell::cli
