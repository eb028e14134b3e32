// vantorell: the command-line host. Encryption and decryption go through the
// shared library's two exports; the diagnostics come from the core.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cipher/key.hpp"
#include "cli.hpp"

namespace vantorell::cli {

namespace {

constexpr const char *kHelp =
    "Usage: vantorell COMMAND [OPTIONS]\n"
    "\n"
    "Encrypts and decrypts 24-bit uncompressed BMP images with a keyed pixel\n"
    "permutation and a chained XOR. The output is a BMP of the same size with\n"
    "the source's header.\n"
    "\n"
    "Commands:\n"
    "  encrypt [--key FILE] SOURCE DESTINATION\n"
    "  decrypt [--key FILE] SOURCE DESTINATION\n"
    "      Encrypt or decrypt one file. DESTINATION is replaced atomically and\n"
    "      may be SOURCE itself.\n"
    "  encrypt [--key FILE] [--jobs N] [-r] -o OUTDIR FILE...\n"
    "  decrypt [--key FILE] [--jobs N] [-r] -o OUTDIR FILE...\n"
    "      Encrypt or decrypt many files in parallel into OUTDIR/NAME. With -r,\n"
    "      folders are searched for *.bmp and their tree is kept under OUTDIR.\n"
    "      --jobs defaults to the number of cores.\n"
    "  keygen [--force] [FILE]\n"
    "      Write a fresh random key (mode 0600) to FILE or to the default key\n"
    "      file. An existing key is replaced only with --force.\n"
    "  chi2 FILE\n"
    "      Print the chi-square statistic of the red, green and blue channels.\n"
    "  analyze [--key FILE] [--json] [--histogram OUT.bmp] IMAGE\n"
    "      Encrypt IMAGE in memory and report chi-square, entropy, neighbour\n"
    "      correlation, and NPCR/UACI for plain-image and key changes.\n"
    "\n"
    "Options:\n"
    "  --key FILE   use FILE as the key file (sets VANTORELL_KEY_FILE)\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n"
    "\n"
    "The key file is $VANTORELL_KEY_FILE, else $XDG_CONFIG_HOME/vantorell/key,\n"
    "else $HOME/.config/vantorell/key. It holds one line SSSSSSSS:RRGGBB in hex\n"
    "and must be readable by its owner only.\n"
    "\n"
    "Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.\n";

} // namespace

int Fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "vantorell: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  return kExitFailure;
}

int UsageError(std::string_view why) {
  std::fprintf(stderr, "vantorell: %.*s\nTry 'vantorell --help'.\n", static_cast<int>(why.size()),
               why.data());
  return kExitUsage;
}

std::string KeyFileName() {
  auto path = KeyFileDefaultPath();
  return path.ok() ? "key file " + path.value() : std::string("key file");
}

} // namespace vantorell::cli

int main(int argc, char **argv) {
  using namespace vantorell::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  // --key must take effect before the library reads anything.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (i + 1 == args.size()) {
        return UsageError("--key needs a FILE");
      }
      ::setenv("VANTORELL_KEY_FILE", args[i + 1].c_str(), 1);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("vantorell %s\n", VANTORELL_VERSION);
    return 0;
  }
  try {
    if (command == "encrypt" || command == "decrypt") {
      return RunTransform(command == "encrypt", args);
    }
    if (command == "keygen") {
      return RunKeygen(args);
    }
    if (command == "chi2") {
      return RunChi2(args);
    }
    if (command == "analyze") {
      return RunAnalyze(args);
    }
  } catch (const std::exception &error) {
    return Fail(command, error.what());
  }
  return UsageError("unknown command '" + command + "'");
}
