// What the encrypt/decrypt route and the batch still take from inside the
// library, until they run on the C API alone. Nothing else includes this.
#pragma once

#include <optional>
#include <string>

#include "cipher/cipher.hpp"
#include "cli.hpp"
#include "common/status.hpp"
#include "image/pixel_buffer.hpp"

namespace vantorell::platform {
class TemporaryNames;
}

namespace vantorell::cli {

// The table of temporary files in flight: the API's, which the signal
// handler empties through vantorell_remove_temporaries().
[[nodiscard]] platform::TemporaryNames &Temporaries();

// The key as the cipher takes it.
[[nodiscard]] CipherKey ToCipherKey(const vantorell_key &key) noexcept;

// Returns FailureText(failure) with the "vantorell: " prefix, as the CLI prints it.
[[nodiscard]] std::string FailureLine(const Failure &failure);

// Prints FailureLine(failure) on stderr.
void PrintFailure(const Failure &failure);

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

} // namespace vantorell::cli
