// How the command line speaks: its failures, usage errors and file names.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace vantorell::cli {

std::string QuoteName(std::string_view name) {
  return vantorell_quote_name(name.data(), name.size());
}

// Call this straight after the failing library call, before another one can change the last error.
Failure LastFailure(std::int32_t code) {
  return Failure{code, vantorell_last_error()};
}

Failure HostFailure(std::int32_t code, std::string_view what, std::string_view why, int error) {
  Failure failure{code, what.empty() ? std::string() : QuoteName(what)};
  // Puts the separator only between parts, so an empty `what` leaves no leading colon. With all
  // three parts the text reads "name: reason: system error".
  const auto append = [&failure](std::string_view part) {
    if (!failure.text.empty()) {
      failure.text += ": ";
    }
    failure.text += part;
  };
  // Without a reason of its own, the failure takes the library's text for the status code.
  append(why.empty() ? std::string_view(vantorell_status_text(code)) : why);
#if !defined(_WIN32)
  // Windows' codes are GetLastError()'s, which strerror does not know.
  if (error != 0) {
    append(std::strerror(error));
  }
#else
  (void)error;
#endif
  return failure;
}

std::string FailureLine(const Failure &failure) {
  return "vantorell: " + failure.text;
}

void PrintFailure(const Failure &failure) {
  // The line is built whole and written in one call, so messages from several threads do not mix
  // within a line.
  const std::string line = FailureLine(failure) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int Fail(std::string_view what, std::string_view why) {
  PrintFailure(HostFailure(VANTORELL_E_ARGUMENT, what, why));
  return kExitFailure;
}

int UsageError(std::string_view why, std::string_view command) {
  // The trailing space belongs to the command, so the hint reads 'vantorell --help' without one
  // and 'vantorell encrypt --help' with one.
  const std::string where = command.empty() ? "" : std::string(command) + " ";
  std::fprintf(stderr, "vantorell: %.*s\nTry 'vantorell %s--help'.\n", static_cast<int>(why.size()),
               why.data(), where.c_str());
  return kExitUsage;
}

int FailLastCall() {
  PrintFailure(LastFailure(VANTORELL_OK)); // the code plays no part in the line
  return kExitFailure;
}

} // namespace vantorell::cli
