// The batch's plan: every input expanded to the files to transform, with
// their output names under OUTDIR, before any is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "progress.hpp"

namespace vantorell::cli {

struct BatchFile {
  std::string source;
  std::string destination;
  std::uint64_t bytes = 0; // 0 when the size is unknown (the run then says why)
  std::size_t order = 0;   // place in the input, for the summary
};

// Everything before the run: the inputs expanded, the shard taken, the
// collisions, existing outputs and folders dealt with.
struct Plan {
  std::vector<BatchFile> files;
  std::vector<std::pair<std::size_t, Failure>> failures; // with the input's place
  std::size_t inputs = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0; // files, where a folder that cannot be made fails all of its files
  // Inputs whose output would be the input itself: then nothing is done.
  std::vector<std::string> own_outputs;
  // Temporaries that killed runs of this host left in the output folders, removed.
  std::size_t stale_removed = 0;
};

// Adds the inputs that --files-from names, one a line or NUL-ended with -0, to
// `out`. Line ends may be CRLF. Returns the failure when the list cannot be read.
[[nodiscard]] std::optional<Failure> ReadList(const TransformArgs &args,
                                              std::vector<std::string> &out);

// Plans the inputs given on the command line, then those `listed`: the
// shard taken, the collisions and existing outputs dealt with, and, unless
// an input is its own output, the output folders made and cleared of stale
// temporaries. Refusals are printed through `report` as they are found.
[[nodiscard]] Plan PlanBatch(const TransformArgs &args, const std::vector<std::string> &listed,
                             Progress &report);

// The sizes, for the bar and for the order: largest first, so that the
// last files to start are small ones and the workers end together.
void MeasureFiles(std::vector<BatchFile> &files);

} // namespace vantorell::cli
