// The full C API's exports other than the pixel functions. Each export is a
// firewall: no exception leaves it, every failure becomes a result code, and
// the reason is kept for vantorell_last_error().
#include <cstddef>
#include <string>
#include <string_view>

#include "api/api_files.hpp"
#include "api/api_internal.hpp"
#include "cipher/file_ops.hpp"
#include "cipher/key.hpp"
#include "common/utf.hpp"
#include "platform/file.hpp"
#include "platform/parallel.hpp"
#include "platform/system.hpp"

namespace vantorell::api {

namespace {

// This thread's last reason; every export but the three that only look
// things up sets it.
thread_local std::string t_last_error;

// A plain global, built before main runs, so that a signal handler never
// meets it half made.
platform::TemporaryNames g_temporaries;

// Whether the caller's struct, options->size bytes long, reaches the field
// of type Field at `offset`; nothing beyond it is read.
template <class Field> bool Has(const vantorell_options *options, std::size_t offset) noexcept {
  // The whole field must fit, so one that the size cuts through counts as absent: a 4-byte field
  // at offset 8 needs a size of at least 12, and a size of 11 leaves it out.
  return options->size >= offset + sizeof(Field);
}

} // namespace

// Sets the calling thread's text to match the code being returned. Success clears it, so that an
// old reason does not outlive the call it belonged to. Building the text may throw for want of
// memory, which a noexcept function must catch itself.
void KeepLastError(Status status, const Failure &failure) noexcept {
  try {
    if (status == Status::Ok) {
      t_last_error.clear();
    } else {
      // The status passed in wins over the one in the failure; the copy lets the text agree with
      // the returned code while the caller's failure stays as it was.
      Failure shown = failure;
      shown.status = status;
      t_last_error = FailureText(shown);
    }
  } catch (...) {
    t_last_error.clear(); // no memory for the words; the code says it
  }
}

// Hands out the one set by reference, so that the file calls that register a name and the export
// that unlinks them work on the same object.
platform::TemporaryNames &Temporaries() noexcept {
  return g_temporaries;
}

// Gives a failure its reason and keeps the subject it already names. The subject is copied into a
// new string first, because the same failure is both read and overwritten.
Status Refuse(Failure &failure, Status status, std::string reason) {
  return SetFailure(&failure, status, std::string(failure.subject), std::move(reason));
}

// Starts from defaults and overwrites those that the caller's struct is long enough to hold, so a
// shorter struct still works and NULL means all defaults. After a refusal the settings may be half
// filled, and callers must return without using them.
Status ReadOptions(const vantorell_options *options, Settings &settings, Failure &failure) {
  settings = Settings{};
  // Set before the struct is looked at, since a missing threads field and a threads value of 0
  // both fall back on this number.
  settings.threads = vantorell::platform::DefaultThreads();
  if (options == nullptr) {
    return Status::Ok;
  }
  // A size below 4 bytes, such as a 0 that was never set, is an error and is not taken for a
  // struct without fields.
  if (options->size < sizeof(std::uint32_t)) {
    return Refuse(failure, Status::Argument,
                  "options->size is " + std::to_string(options->size) +
                      ": set it to sizeof(vantorell_options)");
  }
  if (Has<decltype(vantorell_options::threads)>(options, offsetof(vantorell_options, threads)) &&
      options->threads != 0) {
    settings.threads = options->threads;
  }
  if (Has<decltype(vantorell_options::flags)>(options, offsetof(vantorell_options, flags))) {
    constexpr std::uint32_t kKnown = VANTORELL_NO_SYNC | VANTORELL_CHECK_KEY | VANTORELL_DEPTH_8 |
                                     VANTORELL_ALPHA_DROP | VANTORELL_ALPHA_KEEP;
    // An unknown bit is refused, because ignoring it would run the call without something the
    // caller asked for. The message shows the unknown bits alone, in decimal, with the known ones
    // masked off.
    if ((options->flags & ~kKnown) != 0) {
      return Refuse(failure, Status::Argument,
                    "unknown flags " + std::to_string(options->flags & ~kKnown));
    }
    // PictureOptionsOf tests the drop flag first, so without this check the keep flag would be
    // silently lost.
    if ((options->flags & VANTORELL_ALPHA_DROP) != 0 &&
        (options->flags & VANTORELL_ALPHA_KEEP) != 0) {
      return Refuse(failure, Status::Argument,
                    "VANTORELL_ALPHA_DROP and VANTORELL_ALPHA_KEEP together: choose one");
    }
    settings.no_sync = (options->flags & VANTORELL_NO_SYNC) != 0;
    settings.flags = options->flags;
  }
  if (Has<decltype(vantorell_options::progress)>(options, offsetof(vantorell_options, progress))) {
    settings.progress = options->progress;
  }
  if (Has<decltype(vantorell_options::context)>(options, offsetof(vantorell_options, context))) {
    settings.context = options->context;
  }
  if (Has<decltype(vantorell_options::max_pixels)>(options,
                                                   offsetof(vantorell_options, max_pixels))) {
    settings.max_pixels = options->max_pixels;
  }
  if (Has<decltype(vantorell_options::format)>(options, offsetof(vantorell_options, format))) {
    // A range test, which relies on the JPEG constant being the highest format. JPEG itself passes
    // here; RunContentFile refuses it with a reason that names the destination.
    if (options->format > VANTORELL_FORMAT_JPEG) {
      return Refuse(failure, Status::Argument, "unknown format " + std::to_string(options->format));
    }
    settings.format = options->format;
  }
  return Status::Ok;
}

// Writes the output after both checks have passed, so a refused key leaves it untouched. NULL is
// an error here; RunFile, which gives NULL a meaning, handles it before calling.
Status ToCipherKey(const vantorell_key *key, CipherKey &out, Failure &failure) {
  if (key == nullptr) {
    return Refuse(failure, Status::Argument, "the key is NULL");
  }
  if (key->seed == 0) {
    return Refuse(failure, Status::Key, "the key's seed is zero");
  }
  out.keystream_seed = key->seed;
  out.initial_chain = {key->chain[0], key->chain[1], key->chain[2]};
  return Status::Ok;
}

// Tests for NULL alone and names the source first when both are NULL. An empty path passes and is
// left to the code that opens it.
Status CheckPaths(const char *source, const char *destination, Failure &failure) {
  if (source == nullptr || destination == nullptr) {
    return Refuse(failure, Status::Argument,
                  source == nullptr ? "the source is NULL" : "the destination is NULL");
  }
  return Status::Ok;
}

namespace {

using FileOperation = Status (*)(const char *, const char *, const CipherKey &, const FileOptions &,
                                 Failure *);

// Both directions share this path. Options and paths are checked before the key, so a bad argument
// is reported without a key having been loaded.
std::int32_t RunFile(const vantorell_key *key, const char *source, const char *destination,
                     const vantorell_options *options, bool encrypt) noexcept {
  return Guarded([&](Failure &failure) {
    Settings settings;
    if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
      return status;
    }
    if (const Status status = CheckPaths(source, destination, failure); status != Status::Ok) {
      return status;
    }
    CipherKey cipher_key;
    // No key from the caller means the one that KeyLoad finds, and its status is passed on
    // unchanged. A caller's key is converted and nothing is loaded.
    if (key == nullptr) {
      auto loaded = KeyLoad(&failure);
      if (!loaded.ok()) {
        return loaded.status();
      }
      cipher_key = loaded.value();
    } else if (const Status status = ToCipherKey(key, cipher_key, failure); status != Status::Ok) {
      return status;
    }
    return RunContentFile(encrypt, cipher_key, source, destination, settings, failure);
  });
}

} // namespace

} // namespace vantorell::api

using vantorell::Failure;
using vantorell::Status;

extern "C" {

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_file(const vantorell_key *key,
                                                               const char *source,
                                                               const char *destination,
                                                               const vantorell_options *options) {
  return vantorell::api::RunFile(key, source, destination, options, true);
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_file(const vantorell_key *key,
                                                               const char *source,
                                                               const char *destination,
                                                               const vantorell_options *options) {
  return vantorell::api::RunFile(key, source, destination, options, false);
}

VANTORELL_API_FN const char *VANTORELL_CALL vantorell_status_text(int32_t status) {
  return vantorell::StatusMessage(status);
}

// The pointer leads into this thread's own string, so it holds until a later call on the same
// thread changes the text; copy it to keep it longer.
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_last_error(void) {
  return vantorell::api::t_last_error.c_str();
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_write_file(const char *path, const void *data,
                                                             size_t size,
                                                             const vantorell_options *options) {
  return vantorell::api::Guarded([&](Failure &failure) {
    vantorell::api::Settings settings;
    if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
      return status;
    }
    // NULL data with a size of 0 is allowed and writes an empty file.
    if (path == nullptr || (data == nullptr && size != 0)) {
      return vantorell::api::Refuse(failure, Status::Argument,
                                    path == nullptr ? "the path is NULL" : "the data are NULL");
    }
    vantorell::platform::ReplaceOptions replace;
    replace.temporaries = &vantorell::api::Temporaries();
    replace.sync = !settings.no_sync;
    auto replacement = vantorell::platform::Replacement::Create(path, replace);
    // Each step runs only if the one before it gave Ok, so the replacement is not touched when
    // Create failed, and Commit is not reached after a failed write.
    Status status = replacement.status();
    if (status == Status::Ok) {
      status = replacement->Write(data, size);
    }
    if (status == Status::Ok) {
      status = replacement->Commit();
    }
    // The system's error is read while the replacement still exists, so nothing its destructor
    // does can change the error first.
    return status == Status::Ok
               ? status
               : SetFailure(&failure, status, path, {}, vantorell::platform::SystemError());
  });
}

// The result lives in one string per thread, so a second call on that thread overwrites the first
// result; two quoted names for one message need a copy. The name needs no terminator, and for NULL
// the length is ignored.
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_quote_name(const char *name, size_t length) {
  thread_local std::string quoted;
  try {
    quoted =
        vantorell::QuoteName(name == nullptr ? std::string_view() : std::string_view(name, length));
  } catch (...) {
    quoted.clear();
  }
  return quoted.c_str();
}

// Does not go through Guarded, so the thread's last reason stays as it was.
VANTORELL_API_FN void VANTORELL_CALL vantorell_remove_temporaries(void) {
  vantorell::api::Temporaries().UnlinkAll();
}

VANTORELL_API_FN const char *VANTORELL_CALL vantorell_version(void) {
  return VANTORELL_VERSION_TEXT;
}

} // extern "C"
