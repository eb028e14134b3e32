// The bridge of core_bridge.hpp.
#include "core_bridge.hpp"

#include <cstdio>

#include "api/api_internal.hpp"
#include "image/png_codec.hpp"

namespace vantorell::cli {

// Adapters from the command-line host to the library's internals: they pass on its temporaries
// table, repack the key and format failures.
platform::TemporaryNames &Temporaries() {
  return api::Temporaries();
}

CipherKey ToCipherKey(const vantorell_key &key) noexcept {
  CipherKey out;
  out.keystream_seed = key.seed;
  out.initial_chain = {key.chain[0], key.chain[1], key.chain[2]};
  return out;
}

std::string FailureLine(const Failure &failure) {
  return "vantorell: " + FailureText(failure);
}

void PrintFailure(const Failure &failure) {
  // The newline joins the text first, so one fwrite, which locks stderr, keeps other threads'
  // output from splitting the line.
  const std::string line = FailureLine(failure) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool PngWritable() {
  return PngSupported();
}

} // namespace vantorell::cli
