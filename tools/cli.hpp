// Pieces shared by the command-line host's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::cli {

// Exit statuses: a failed operation, and a command line we do not understand.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "vantorell: WHAT: WHY" on stderr. Returns kExitFailure.
int Fail(std::string_view what, std::string_view why);

// Prints a usage error and a hint on stderr. Returns kExitUsage.
int UsageError(std::string_view why);

// Names the key file a failure is about, for messages: the path, never the key.
std::string KeyFileName();

int RunKeygen(const std::vector<std::string> &args);
int RunChi2(const std::vector<std::string> &args);
int RunAnalyze(const std::vector<std::string> &args);
int RunTransform(bool encrypt, const std::vector<std::string> &args);

} // namespace vantorell::cli
