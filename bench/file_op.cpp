// Runs one file operation with a thread count, for whole-process timings of
// the library without the command-line host:
//   vantorell_file_op encrypt|decrypt THREADS SOURCE DESTINATION
// THREADS 0 takes every hardware thread.
// The key is fixed; exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher/file_ops.hpp"
#include "platform/parallel.hpp"

int main(int argc, char **argv) {
  using namespace vantorell;
  if (argc != 5 || (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
    std::fprintf(stderr, "usage: %s encrypt|decrypt THREADS SOURCE DESTINATION\n", argv[0]);
    return 2;
  }
  constexpr CipherKey kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};
  FileOptions options;
  options.threads =
      platform::ThreadsOrAll(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  Failure failure;
  const Status status = std::strcmp(argv[1], "encrypt") == 0
                            ? BMPEncryptFile(argv[3], argv[4], kKey, options, &failure)
                            : BMPDecryptFile(argv[3], argv[4], kKey, options, &failure);
  if (status != Status::Ok) {
    std::fprintf(stderr, "%s: %s %s\n", failure.subject.c_str(), StatusMessage(status),
                 failure.reason.c_str());
    return 1;
  }
  return 0;
}
