// encrypt --frames and decrypt --frames: a stream of raw frames of one size,
// as ffmpeg's rawvideo gives and takes them, through the public API.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli.hpp"
#include "vantorell/api.h"

namespace CLI {
class App;
}

namespace vantorell::cli {

// The options that make encrypt or decrypt a frame stream.
struct FramesOptions {
  std::string size;             // --frames WIDTHxHEIGHT
  std::string pix_fmt{"rgb24"}; // --pix-fmt, ffmpeg's name of the pixel format
};

// Declares --frames and --pix-fmt on encrypt or decrypt.
void DeclareFrames(CLI::App &app, FramesOptions &options);

// Runs a frame stream: args.inputs are SOURCE and DESTINATION ('-' for the
// standard streams), args.jobs the cipher's threads. The options are checked
// before `load_key` is called, so that a usage error needs no key. Returns
// the exit status.
[[nodiscard]] int RunFrames(const FramesOptions &options, const TransformArgs &args,
                            const std::function<std::optional<vantorell_key>()> &load_key);

} // namespace vantorell::cli
