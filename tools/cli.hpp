// Pieces shared by the command-line host's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cipher/cipher.hpp"
#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell::platform {
class TemporaryNames;
}

namespace vantorell::cli {

// Exit statuses: a failed operation, and a command line we do not understand.
// A run ended by a signal exits 128 + the signal number.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "vantorell: WHAT: WHY" on stderr. Returns kExitFailure.
int Fail(std::string_view what, std::string_view why);

// Prints a usage error and a hint on stderr: the help of `command`, or the
// general help when it is empty. Returns kExitUsage.
int UsageError(std::string_view why, std::string_view command = {});

// Returns a failure as one line without the "vantorell: " prefix:
// "SUBJECT: REASON: SYSTEM WORDS", each part only where it is known.
[[nodiscard]] std::string FailureText(const Failure &failure);

// The same with the "vantorell: " prefix, as the CLI prints it.
[[nodiscard]] std::string FailureLine(const Failure &failure);

// Prints FailureLine(failure) on stderr: the one place a failure is printed.
void PrintFailure(const Failure &failure);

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

// The process's table of temporary files in flight, which the signal handler
// removes before the process exits.
[[nodiscard]] platform::TemporaryNames &Temporaries();

// Encrypts or decrypts one file through the library's file route: BMP, PNG
// or JPEG by its first bytes, the destination's format by its name or
// args.to, "-" as standard input or output, on `threads` threads. A
// decryption that gives noise fails and writes nothing (unless args.check is
// off). Returns nothing on success, else the failure; Status::Argument marks
// a usage fault, which exits 2.
[[nodiscard]] std::optional<Failure> TransformFile(const TransformArgs &args, const CipherKey &key,
                                                   const std::string &source,
                                                   const std::string &destination,
                                                   unsigned threads);

// Runs a batch with the key already loaded and the options checked: -o OUTDIR
// is set, and there are FILEs or a --files-from list. Returns the exit status.
[[nodiscard]] int RunBatch(const TransformArgs &args, const CipherKey &key);

// Returns the pixels of an image file (BMP or PNG by its first bytes; "-" is
// standard input), or the failure with `failure` filled.
[[nodiscard]] Result<PixelBuffer> ReadImagePixels(const std::string &source, Failure *failure);

// The options of analyze.
struct AnalyzeArgs {
  std::string image;
  bool json = false;     // --json
  std::string histogram; // --histogram FILE; empty for none
};

// The commands, with their options parsed. Each returns the exit status.
int RunKeygen(bool force, const std::string &file); // file empty: the default key file
int RunChi2(const std::vector<std::string> &files);
int RunAnalyze(const AnalyzeArgs &args, const CipherKey &key);

} // namespace vantorell::cli
