// vantorell: the command-line host. Encryption, decryption and the
// diagnostics all go through the core library; this file reads the command
// line, loads the key once and hands the work on.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "frames.hpp"
#include "histogram.hpp"

namespace vantorell::cli {

namespace {

// Removes the temporary files in flight, then ends the run.
extern "C" void OnSignal(int signal) {
  // The handler ends with _exit, which skips atexit handlers, destructors and stdio flushing, none
  // of which may run inside a signal handler. The status follows the shell's convention: SIGINT is
  // 2, so the run ends with 130.
  vantorell_remove_temporaries();
  ::_exit(128 + signal);
}

// Removes our temporary files on the signals that end a run from outside. A
// signal the caller ignores (nohup) stays ignored.
void InstallSignalHandlers() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnSignal;
    // An empty mask blocks no further signals during the handler beyond the one being handled.
    sigemptyset(&action.sa_mask);
    // One call both sets the handler and reports the old disposition, so an ignored signal is
    // noticed only afterwards and then put back.
    if (::sigaction(signal, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      (void)::sigaction(signal, &previous, nullptr);
    }
  }
}

constexpr const char *kDescription =
    "Encrypts and decrypts images (24-bit uncompressed BMP, and 8-bit RGB PNG)\n"
    "with a keyed pixel permutation and a chained XOR. The output has the\n"
    "source's size, format and header.";

// The text describes behaviour set elsewhere: 128 + N comes from OnSignal and the usage status
// from UsageError, so change them together.
constexpr const char *kFooter =
    "Key file: -k FILE, else $VANTORELL_KEY_FILE, else\n"
    "$XDG_CONFIG_HOME/vantorell/key, else $HOME/.config/vantorell/key. It holds\n"
    "one line SSSSSSSS:RRGGBB in hex and must be readable by its owner only.\n"
    "\n"
    "Exit status: 0 on success, 1 when an operation failed, 2 on a usage error,\n"
    "128 + N when ended by signal N.\n"
    "Run 'vantorell help COMMAND' or 'vantorell COMMAND --help' for a command's options.";

// Returns an argument in quotes for a usage message, as ls would quote it
// when it needs more than plain quotes.
std::string Quoted(const std::string &text) {
  // A text that QuoteName returns unchanged gets plain quotes here; one it changed is already
  // quoted, and a second pair would garble it.
  const std::string shown = QuoteName(text);
  return shown == text ? "'" + text + "'" : shown;
}

// The most threads -j takes.
constexpr std::uint64_t kMaxJobs = 4096;

// A subcommand: declared on the parent, run when it is the one parsed.
struct Command {
  // Owned by the parent CLI::App, so it is valid only as long as the parent lives.
  CLI::App *app = nullptr;
  // Holds a shared pointer to the option values, which keeps alive the storage that the parser
  // writes into.
  std::function<int()> run;
};

// The options of encrypt and decrypt that need checking after parsing.
struct TransformCommand {
  // Options that need no further check are bound straight to fields in here; the strings below
  // wait for RunTransformCommand to turn them into values.
  TransformArgs args;
  std::string key_file;
  std::string output_dir;
  std::string files_from;
  std::string shard;
  // Kept as text, like shard and max_pixels, so that ParseDecimal alone decides what a number is
  // and the usage error can quote what was typed.
  std::string jobs;
  std::string max_pixels;
  std::string to;
  bool quiet = false;
  bool no_check = false;
  FramesOptions frames;
  // Lets RunTransformCommand ask with count() whether an option was given at all, which an empty
  // string could not tell.
  CLI::App *app = nullptr;
};

// --key-fd N: the key from an open descriptor, as the path /dev/fd/N, which
// the key reader takes as the descriptor itself.
void AddKeyFd(CLI::App &app, std::string &key_file) {
  // Writes into the same string as -k, so later code knows a single key path: --key-fd 3 becomes
  // /dev/fd/3. The string is captured by reference and must outlive the parse.
  app.add_option_function<unsigned>(
         "--key-fd",
         [&key_file](const unsigned &fd) { key_file = "/dev/fd/" + std::to_string(fd); },
         "read the key from open descriptor N (a pipe, or a key file)")
      ->type_name("N")
      ->check(CLI::Range(0u, static_cast<unsigned>(INT_MAX)));
}

// The parser keeps references to the fields of `command`, so the caller must keep it at the same
// address until parsing is over.
void DeclareTransform(CLI::App &parent, TransformCommand &command, bool encrypt) {
  command.args.encrypt = encrypt;
  const std::string verb = encrypt ? "encrypt" : "decrypt";
  CLI::App *app = parent.add_subcommand(
      verb, encrypt ? "Encrypt one image, or many into OUTDIR"
                    : "Decrypt one image, or many into OUTDIR; a result that looks like noise "
                      "(a wrong key) is not written");
  command.app = app;
  app->footer("Forms:\n  vantorell " + verb + " [OPTIONS] SOURCE DESTINATION\n  vantorell " + verb +
              " [OPTIONS] -o OUTDIR FILE...\n  vantorell " + verb +
              " [OPTIONS] --frames WxH SOURCE DESTINATION\n\n"
              "SOURCE or DESTINATION '-' is standard input or output. SOURCE is read as\n"
              "BMP, PNG or JPEG by its first bytes; DESTINATION is written as its name\n"
              "says (.bmp or .png), and '-' or another name keeps the source's format\n"
              "(a JPEG's becomes PNG) unless --to says. DESTINATION is replaced\n"
              "atomically and may be SOURCE;\n"
              "/dev/stdout, /dev/fd/N and /proc/self/fd/N are written through the open\n"
              "descriptor, devices and fifos as streams.");
  // The number of names is not limited here, because it depends on -o and --files-from;
  // RunTransformCommand checks it.
  app->add_option("FILES", command.args.inputs, "SOURCE DESTINATION, or FILE... with -o")
      ->type_name("");
  app->add_option("-k,--key", command.key_file, "use FILE as the key file (a pipe or fifo too)")
      ->type_name("FILE");
  AddKeyFd(*app, command.key_file);
  app->add_option("-o,--output-dir", command.output_dir,
                  "write each FILE to OUTDIR/NAME (OUTDIR may be '.')")
      ->type_name("OUTDIR");
  app->add_option("-j,--jobs", command.jobs,
                  "use N threads (default: every core); -j 1 is the one-thread path")
      ->type_name("N");
  app->add_flag("-r,--recursive", command.args.recursive,
                "search folders for *.bmp, *.png and *.jpg and keep their tree under OUTDIR");
  app->add_flag("-n,--skip-existing", command.args.skip_existing,
                "leave outputs that already exist alone");
  app->add_option("--files-from", command.files_from,
                  "read the inputs from FILE, one a line ('-': standard input)")
      ->type_name("FILE");
  app->add_flag("-0,--null", command.args.null_separated,
                "inputs in --files-from end with NUL bytes (find -print0)");
  app->add_option("--shard", command.shard, "take only the inputs of shard I of N (0 <= I < N)")
      ->type_name("I/N");
  app->add_option("--max-pixels", command.max_pixels,
                  "refuse an image of more than N pixels, from its header (0: no limit below "
                  "the format's)")
      ->type_name("N");
  app->add_option("--to", command.to, "write the destination as bmp or png, whatever its name")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"bmp", "png"}));
  app->add_option("--depth", command.args.depth,
                  "8: reduce a 16-bit PNG to 8 bits a sample (refused without it)")
      ->type_name("8")
      ->check(CLI::IsMember({8}));
  app->add_option("--alpha", command.args.alpha,
                  "drop: read the colour only; keep: cipher the colour and leave the alpha in "
                  "the clear, where it shows the outline (refused without either)")
      ->type_name("drop|keep")
      ->check(CLI::IsMember({"drop", "keep"}));
  app->add_flag("-q,--no-progress", command.quiet, "draw no progress bar");
  // Adds the options of frames mode to the same subcommand; RunTransformCommand looks for --frames
  // among them.
  DeclareFrames(*app, command.frames);
  // On encrypt the option does not exist, so no_check stays false there.
  if (!encrypt) {
    app->add_flag("--no-check", command.no_check,
                  "write the result even when it looks like noise (a wrong key)");
  }
}

// Returns the value of a run of decimal digits no larger than `max`, or
// nothing: no sign, space or other base, and no wrap-around.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Anything longer is refused,
  // even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit can neither pass max nor wrap. With max 4096
    // and value 409, digit 6 gives (4096 - 6) / 10 = 409 and passes, while digit 7 gives 408 and
    // is refused. This needs max to be at least 9, or max - digit would wrap.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Returns I and N of "I/N" with 0 <= I < N <= 2^32 - 1, or nothing.
std::optional<std::pair<unsigned, unsigned>> ParseShard(const std::string &text) {
  // The largest count that fits a 32-bit unsigned, which makes the narrowing casts at the end
  // lossless.
  constexpr std::uint64_t kMaxShards = 0xFFFFFFFFu;
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  // Splits at the first slash only. In "1/2/3" the second part is "2/3", whose slash ParseDecimal
  // refuses; in "/4" the first part is empty and is refused too.
  const auto index = ParseDecimal(std::string_view(text).substr(0, slash), kMaxShards);
  const auto count = ParseDecimal(std::string_view(text).substr(slash + 1), kMaxShards);
  // The comparison also rules out a count of 0, since no index is below it. "0/1" passes and "3/3"
  // does not.
  if (!index || !count || *index >= *count) {
    return std::nullopt;
  }
  return std::pair{static_cast<unsigned>(*index), static_cast<unsigned>(*count)};
}

// Returns the key from -k FILE (a pipe or /dev/fd/N too) or the default key
// file, or prints why not.
std::optional<vantorell_key> LoadKey(const std::string &key_file) {
  vantorell_key key{};
  // An empty name becomes null, which asks the reader for the default key file.
  if (vantorell_key_read(key_file.empty() ? nullptr : key_file.c_str(), VANTORELL_KEY_STREAMS,
                         &key) != VANTORELL_OK) {
    // Reports the library's last error, so no other library call may come in between. The returned
    // status is dropped because callers return kExitFailure themselves.
    FailLastCall();
    return std::nullopt;
  }
  return key;
}

// Turns the option texts into TransformArgs, refuses combinations that make no sense, then loads
// the key and hands over to RunTransform. The result is the exit status of the run.
int RunTransformCommand(TransformCommand &command) {
  TransformArgs &args = command.args;
  const std::string verb = args.encrypt ? "encrypt" : "decrypt";
  // Copied only when the option was given, so that the later tests of args.output_dir mean "-o was
  // used" and not "its text is non-empty".
  if (command.app->count("--output-dir") != 0) {
    args.output_dir = command.output_dir;
  }
  if (command.app->count("--files-from") != 0) {
    args.files_from = command.files_from;
  }
  // --files-from counts as a batch even without -o, but that pair is refused below. Past that
  // check, a batch has an output folder.
  const bool batch = args.output_dir || args.files_from;
  if (command.app->count("--shard") != 0) {
    // An empty result means the text was malformed or out of range, so it must be refused here:
    // further on, an unset shard means that no --shard was given.
    args.shard = ParseShard(command.shard);
    if (!args.shard) {
      return UsageError("--shard takes I/N in decimal digits with 0 <= I < N <= 4294967295, not " +
                            Quoted(command.shard),
                        verb);
    }
  }
  if (command.app->count("--max-pixels") != 0) {
    const auto max_pixels = ParseDecimal(command.max_pixels, UINT64_MAX);
    if (!max_pixels) {
      return UsageError("--max-pixels takes a number of pixels, and " + Quoted(command.max_pixels) +
                            " is not a number",
                        verb);
    }
    args.max_pixels = *max_pixels;
  }
  // Without -j, args.jobs keeps the default it was built with.
  if (command.app->count("--jobs") != 0) {
    const auto jobs = ParseDecimal(command.jobs, kMaxJobs);
    if (!jobs || *jobs == 0) {
      return UsageError("-j (--jobs) takes a number of threads from 1 to " +
                            std::to_string(kMaxJobs) + ", and " + Quoted(command.jobs) +
                            (jobs ? " is not in that range" : " is not a number"),
                        verb);
    }
    args.jobs = static_cast<unsigned>(*jobs);
  }
  // Frames mode leaves here, so the rules below on file counts and batches do not touch it. It
  // gets the key loader as a callable and decides itself when to run it.
  if (command.app->count("--frames") != 0) {
    return RunFrames(command.frames, args, [&] { return LoadKey(command.key_file); });
  }
  // The flags are worded as refusals and the arguments as permissions, so both are inverted.
  args.progress = !command.quiet;
  args.check = !command.no_check;
  // The parser has already limited the text to bmp or png, so whatever is not png is bmp. Without
  // --to, args.to stays as it was.
  if (!command.to.empty()) {
    args.to = command.to == "png" ? VANTORELL_FORMAT_PNG : VANTORELL_FORMAT_BMP;
  }
  // When both options are present the message names -r alone.
  if ((args.recursive || args.files_from) && !args.output_dir) {
    return UsageError(std::string(args.recursive ? "-r" : "--files-from") + " needs -o OUTDIR",
                      verb);
  }
  // Skipping and sharding choose among many outputs, which a single SOURCE and DESTINATION do not
  // have.
  if (!batch && (args.skip_existing || args.shard)) {
    return UsageError(std::string(args.skip_existing ? "-n" : "--shard") + " needs -o OUTDIR",
                      verb);
  }
  if (args.null_separated && !args.files_from) {
    return UsageError("-0 needs --files-from FILE", verb);
  }
  // Outside a batch the two names are the source and the destination, in that order.
  if (!batch && args.inputs.size() != 2) {
    return UsageError(verb + " takes SOURCE DESTINATION, or -o OUTDIR FILE...", verb);
  }
  // With --files-from the names may all come from the list, so none are needed on the command
  // line.
  if (batch && args.inputs.empty() && !args.files_from) {
    return UsageError("no files to " + verb, verb);
  }
  // The key first: a bad key stops the run before it touches any file.
  const auto key = LoadKey(command.key_file);
  // LoadKey has already printed the reason.
  if (!key) {
    return kExitFailure;
  }
  return RunTransform(args, *key);
}

// Declares `encrypt` or `decrypt`; a key named before the command serves when
// the command names none.
Command AddTransform(CLI::App &parent, bool encrypt, const std::string &global_key) {
  // Shared, because the parser's references and the returned callable both outlive this function.
  // Copies of the callable use the same options.
  auto command = std::make_shared<TransformCommand>();
  DeclareTransform(parent, *command, encrypt);
  // global_key is captured by reference because it is still empty now and is filled only by the
  // parse. It must live until the callable has run.
  return {command->app, [command, &global_key] {
            // The command's own key wins: with "-k a encrypt -k b" the key comes from b.
            if (command->key_file.empty()) {
              command->key_file = global_key;
            }
            return RunTransformCommand(*command);
          }};
}

// Declares `keygen`.
Command AddKeygen(CLI::App &parent) {
  struct Options {
    bool force = false;
    std::string file;
  };
  // Shared for the same reason as in AddTransform.
  auto options = std::make_shared<Options>();
  CLI::App *app = parent.add_subcommand("keygen", "Write a fresh random key (mode 0600)");
  app->footer("Writes to FILE, else to the default key file. An existing key is replaced\n"
              "only with --force. The key is never printed.");
  // Stays empty when no FILE is given, which RunKeygen takes as the default key file.
  app->add_option("FILE", options->file, "where to write the key")->type_name("");
  app->add_flag("--force", options->force, "replace an existing key");
  return {app, [options] { return RunKeygen(options->force, options->file); }};
}

// Declares `chi2`.
Command AddChi2(CLI::App &parent) {
  auto files = std::make_shared<std::vector<std::string>>();
  CLI::App *app = parent.add_subcommand(
      "chi2", "Print the chi-square statistic of each colour channel (red, green, blue)");
  app->footer("With several files, each file's name comes before its three lines.");
  // required() makes an empty list a parse error, so RunChi2 gets at least one name.
  app->add_option("FILES", *files, "images (BMP or PNG)")->type_name("")->required();
  return {app, [files] { return RunChi2(*files); }};
}

// Declares `analyze`.
Command AddAnalyze(CLI::App &parent, const std::string &global_key) {
  struct Options {
    AnalyzeArgs args;
    std::string key;
  };
  auto options = std::make_shared<Options>();
  CLI::App *app = parent.add_subcommand(
      "analyze", "Encrypt an image in memory and report how well the cipher hides it");
  app->footer("Reports chi-square, entropy, neighbour correlation, and NPCR/UACI for\n"
              "plain-image and key changes, for the plain and the cipher image.");
  app->add_option("IMAGE", options->args.image, "the image (BMP or PNG)")
      ->type_name("")
      ->required();
  app->add_option("-k,--key", options->key, "use FILE as the key file")->type_name("FILE");
  AddKeyFd(*app, options->key);
  app->add_flag("--json", options->args.json, "print the measures as JSON");
  app->add_option("--histogram", options->args.histogram,
                  "draw the channel histograms to FILE (.svg, .png or .bmp)")
      ->type_name("FILE");
  return {app, [options, &global_key] {
            // The picture's name is checked before the key is read, so a name that cannot work
            // ends the run before any real work. An empty fault means the name will do.
            if (!options->args.histogram.empty()) {
              if (const std::string fault = HistogramNameFault(options->args.histogram);
                  !fault.empty()) {
                return UsageError("--histogram " + Quoted(options->args.histogram) + " " + fault,
                                  "analyze");
              }
            }
            // The command's own key comes first, then the one named before the command.
            const auto key = LoadKey(options->key.empty() ? global_key : options->key);
            if (!key) {
              return kExitFailure;
            }
            return RunAnalyze(options->args, *key);
          }};
}

// Declares `help`: the help of COMMAND, or of everything.
Command AddHelp(CLI::App &parent) {
  auto topic = std::make_shared<std::string>();
  CLI::App *app = parent.add_subcommand("help", "Show the help of COMMAND, or this help");
  app->add_option("COMMAND", *topic, "a command")->type_name("");
  return {app, [&parent, topic] {
            if (topic->empty()) {
              std::fputs(parent.help().c_str(), stdout);
              return 0;
            }
            // With an empty filter get_subcommands lists the declared commands; without an
            // argument it would list the parsed ones.
            for (CLI::App *command : parent.get_subcommands({})) {
              if (command->get_name() == *topic) {
                std::fputs(command->help("vantorell").c_str(), stdout);
                return 0;
              }
            }
            return UsageError("no command '" + *topic + "'");
          }};
}

// Parses the command line. Returns the exit status when that is all there is
// to do (help, the version, a usage error), or nothing.
std::optional<int> Parse(CLI::App &app, int argc, char **argv) {
  // A bare call shows the help on stderr and returns the usage status, so a script does not take
  // it for success.
  if (argc <= 1) {
    std::fputs(app.help().c_str(), stderr);
    return kExitUsage;
  }
  const auto commands = app.get_subcommands({});
  // Catches a mistyped command before the parser can complain about something less helpful:
  // "encrpt a b" is reported as an unknown command. A word starting with '-' goes on to the
  // parser, since global options may come before the command.
  if (argv[1][0] != '-' && std::none_of(commands.begin(), commands.end(), [&](CLI::App *command) {
        return command->get_name() == argv[1];
      })) {
    return UsageError(std::string("unknown command '") + argv[1] + "'");
  }
  // CLI11 reports help and version requests as exceptions derived from ParseError, so the general
  // handler must come last or it would treat them as errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    // Called without a filter, this lists the commands parsed so far, so --help after a command
    // shows that command's help.
    if (app.get_subcommands().empty()) {
      std::fputs(app.help().c_str(), stdout);
    } else {
      std::fputs(app.get_subcommands().front()->help("vantorell").c_str(), stdout);
    }
    return 0;
  } catch (const CLI::CallForAllHelp &) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion &) {
    std::printf("vantorell %s\n", VANTORELL_VERSION);
    return 0;
  } catch (const CLI::ParseError &error) {
    // Naming the command that was being parsed makes the hint point at its own --help.
    const auto parsed = app.get_subcommands();
    return UsageError(error.what(), parsed.empty() ? "" : parsed.front()->get_name());
  }
  return std::nullopt;
}

// Declares the options and commands, parses, then runs the one command found. The parser and
// global_key are locals that the commands refer to, so they must be declared before them.
int Run(int argc, char **argv) {
  CLI::App app{kDescription, "vantorell"};
  app.footer(kFooter);
  app.set_version_flag("-V,--version", std::string("vantorell ") + VANTORELL_VERSION);
  // At most one command, so the loop below can stop at the first parsed one. None is allowed as
  // well, and the end of this function deals with that.
  app.require_subcommand(0, 1);
  std::string global_key;
  app.add_option("-k,--key", global_key, "use FILE as the key file (before the command)")
      ->type_name("FILE");
  AddKeyFd(app, global_key);

  const Command commands[] = {
      AddTransform(app, true, global_key),
      AddTransform(app, false, global_key),
      AddKeygen(app),
      AddChi2(app),
      AddAnalyze(app, global_key),
  };
  // Kept out of the array because it runs before the signal handlers are installed.
  const Command help = AddHelp(app);
  if (const auto done = Parse(app, argc, argv)) {
    return *done;
  }
  if (help.app->parsed()) {
    return help.run();
  }
  // Done after parsing and before a command starts, so the handlers are in place before it can
  // create temporary files.
  InstallSignalHandlers();
  for (const Command &command : commands) {
    if (command.app->parsed()) {
      return command.run();
    }
  }
  // Reached when global options were given without a command, as in "vantorell -k FILE".
  std::fputs(app.help().c_str(), stderr);
  return kExitUsage;
}

} // namespace

} // namespace vantorell::cli

int main(int argc, char **argv) {
  // No exception's own text reaches the user: memory is the one that can
  // escape the commands, and it is said in plain words.
  try {
    return vantorell::cli::Run(argc, argv);
  } catch (const std::bad_alloc &) {
    // This handler must precede the one for std::exception, its base class. A literal written with
    // fputs needs no new string, which matters when memory has just run out.
    std::fputs("vantorell: out of memory\n", stderr);
  } catch (const std::exception &) {
    std::fputs("vantorell: internal error\n", stderr);
  }
  // Both handlers fall through to here, so an escaped exception ends with the same status as a
  // failed operation.
  return vantorell::cli::kExitFailure;
}
