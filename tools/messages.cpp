// How the command line speaks: its failures, usage errors and file names.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace vantorell::cli {

std::string QuoteName(std::string_view name) {
  return vantorell_quote_name(name.data(), name.size());
}

int Fail(std::string_view what, std::string_view why) {
  const std::string shown = QuoteName(what);
  std::fprintf(stderr, "vantorell: %s: %.*s\n", shown.c_str(), static_cast<int>(why.size()),
               why.data());
  return kExitFailure;
}

int UsageError(std::string_view why, std::string_view command) {
  const std::string where = command.empty() ? "" : std::string(command) + " ";
  std::fprintf(stderr, "vantorell: %.*s\nTry 'vantorell %s--help'.\n", static_cast<int>(why.size()),
               why.data(), where.c_str());
  return kExitUsage;
}

int FailLastCall() {
  const std::string line = std::string("vantorell: ") + vantorell_last_error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitFailure;
}

} // namespace vantorell::cli
