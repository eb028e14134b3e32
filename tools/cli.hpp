// Pieces shared by the command-line host's commands. Everything the commands
// do to images and keys goes through the C API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantorell/api.h"

namespace vantorell::cli {

// Exit statuses: a failed operation, and a command line we do not understand.
// A run ended by a signal exits 128 + the signal number.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Returns a file name as messages show it (the library's quoting), so that a
// name cannot forge a line or a terminal sequence.
[[nodiscard]] std::string QuoteName(std::string_view name);

// A failure as the command line reports it: the API's result code, which
// picks the exit status, and its line without the "vantorell: " prefix.
struct Failure {
  std::int32_t code = VANTORELL_OK;
  std::string text;
};

// The failure of this thread's last API call, which returned `code`: the
// library's own words, from vantorell_last_error().
[[nodiscard]] Failure LastFailure(std::int32_t code);

// A failure the command line finds itself, in the library's form:
// "WHAT: WHY: SYSTEM WORDS", WHAT quoted as QuoteName quotes it and left out
// when empty, WHY the code's text when empty, and the words of `error`
// (an errno) when it is nonzero.
[[nodiscard]] Failure HostFailure(std::int32_t code, std::string_view what,
                                  std::string_view why = {}, int error = 0);

// The failure's line as printed: "vantorell: " and its text.
[[nodiscard]] std::string FailureLine(const Failure &failure);

// Prints FailureLine(failure) on stderr: the one printer of failures.
void PrintFailure(const Failure &failure);

// Prints "vantorell: WHAT: WHY" on stderr. Returns kExitFailure.
int Fail(std::string_view what, std::string_view why);

// Prints the failure of this thread's last failed API call on stderr.
// Returns kExitFailure.
int FailLastCall();

// Prints a usage error and a hint on stderr: the help of `command`, or the
// general help when it is empty. Returns kExitUsage.
int UsageError(std::string_view why, std::string_view command = {});

// The options of encrypt and decrypt, as parsed from the command line.
struct TransformArgs {
  bool encrypt = true;
  std::vector<std::string> inputs;                    // SOURCE DESTINATION, or FILE... with -o
  std::optional<std::string> output_dir;              // -o, --output-dir
  unsigned jobs = 0;                                  // -j, --jobs; 0 means every core
  bool recursive = false;                             // -r
  bool skip_existing = false;                         // -n, --skip-existing
  std::optional<std::string> files_from;              // --files-from FILE ("-": standard input)
  bool null_separated = false;                        // -0, --null
  std::optional<std::pair<unsigned, unsigned>> shard; // --shard I/N
  bool progress = true;                               // off with --no-progress or -q
  bool check = true;                                  // off with --no-check
  std::uint64_t max_pixels = 0;                       // --max-pixels N; 0: the format's limit
  std::uint32_t to = 0; // --to bmp|png: VANTORELL_FORMAT_*; 0: by the destination's name
  unsigned depth = 0;   // --depth 8: 16-bit samples reduced; 0: refused
  std::string alpha;    // --alpha drop|keep; empty: refused
  // Takes each warning line ("vantorell: ..."), e.g. to print it above a
  // progress bar; when empty, warnings go straight to stderr.
  std::function<void(const std::string &)> warn;
};

// Runs encrypt or decrypt with the key already loaded and the options
// checked: one SOURCE DESTINATION, or a batch into -o OUTDIR. Prints what
// fails. Returns the exit status.
[[nodiscard]] int RunTransform(const TransformArgs &args, const vantorell_key &key);

// The picture in an image file (BMP or PNG by its first bytes; "-" is
// standard input), freed when it goes out of scope.
struct ImageDeleter {
  void operator()(vantorell_image *image) const noexcept { vantorell_image_free(image); }
};
using Image = std::unique_ptr<vantorell_image, ImageDeleter>;

// Returns the picture in `source`, or nothing with the reason left for
// FailLastCall().
[[nodiscard]] Image LoadImage(const std::string &source);

// The options of analyze.
struct AnalyzeArgs {
  std::string image;
  bool json = false;     // --json
  std::string histogram; // --histogram FILE; empty for none
};

// The commands, with their options parsed. Each returns the exit status.
int RunKeygen(bool force, const std::string &file); // file empty: the default key file
int RunChi2(const std::vector<std::string> &files);
int RunAnalyze(const AnalyzeArgs &args, const vantorell_key &key);

} // namespace vantorell::cli
