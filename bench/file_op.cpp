// Runs one file operation with a thread count, for whole-process timings of
// the library without the command-line host:
//   vantorell_file_op encrypt|decrypt THREADS SOURCE DESTINATION
// THREADS 0 takes every hardware thread.
// The key is fixed; exit status 0 on success.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vantorell/api.h"

int main(int argc, char **argv) {
  if (argc != 5 || (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
    std::fprintf(stderr, "usage: %s encrypt|decrypt THREADS SOURCE DESTINATION\n", argv[0]);
    return 2;
  }
  constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::int32_t status = std::strcmp(argv[1], "encrypt") == 0
                                  ? vantorell_encrypt_file(&kKey, argv[3], argv[4], &options)
                                  : vantorell_decrypt_file(&kKey, argv[3], argv[4], &options);
  if (status != VANTORELL_OK) {
    std::fprintf(stderr, "%s\n", vantorell_last_error());
    return 1;
  }
  return 0;
}
