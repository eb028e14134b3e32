// encrypt and decrypt of one file and of a batch, on the command line's
// options.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"

namespace vantorell::cli {

// Encrypts or decrypts one file through the library's file route: BMP, PNG
// or JPEG by its first bytes, the destination's format by its name or
// args.to, "-" as standard input or output, on `threads` threads. A
// decryption that gives noise fails and writes nothing (unless args.check is
// off). Returns nothing on success, else the failure; VANTORELL_E_ARGUMENT
// marks a usage fault, which exits 2.
[[nodiscard]] std::optional<Failure>
TransformFile(const TransformArgs &args, const vantorell_key &key, const std::string &source,
              const std::string &destination, unsigned threads);

// Runs a batch with the key already loaded and the options checked: -o OUTDIR
// is set, and there are FILEs or a --files-from list. Returns the exit status.
[[nodiscard]] int RunBatch(const TransformArgs &args, const vantorell_key &key);

} // namespace vantorell::cli
