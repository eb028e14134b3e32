// The full C API's exports other than the pixel functions. Each export is a
// firewall: no exception leaves it, every failure becomes a result code, and
// the reason is kept for vantorell_last_error().
#include <cerrno>
#include <cstddef>
#include <cstring>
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

// The text is UTF-8 whatever the file's name: a name that is not is quoted
// with its bytes escaped, as the command line shows it.
std::string FailureText(const Failure &failure) {
  std::string text = failure.subject.empty() ? std::string() : QuoteName(failure.subject);
  const auto append = [&text](std::string_view part) {
    if (!part.empty()) {
      if (!text.empty()) {
        text += ": ";
      }
      text += part;
    }
  };
  append(failure.reason.empty() ? StatusMessage(failure.status) : failure.reason);
#if !defined(_WIN32)
  // A missing key file's reason already says so.
  if (failure.system_error != 0 &&
      !(failure.status == Status::Key && failure.system_error == ENOENT)) {
    append(std::strerror(failure.system_error));
  }
#endif
  return text;
}

// Whether the caller's struct, options->size bytes long, reaches the field
// of type Field at `offset`; nothing beyond it is read.
template <class Field> bool Has(const vantorell_options *options, std::size_t offset) noexcept {
  return options->size >= offset + sizeof(Field);
}

} // namespace

int CallerError() noexcept {
  return platform::SystemError();
}

std::int32_t Finish(Status status, const Failure &failure, int caller_error) noexcept {
  try {
    if (status == Status::Ok) {
      t_last_error.clear();
    } else {
      Failure shown = failure;
      shown.status = status;
      t_last_error = FailureText(shown);
    }
  } catch (...) {
    t_last_error.clear(); // no memory for the words; the code says it
  }
  platform::SetSystemError(status != Status::Ok && failure.system_error != 0 ? failure.system_error
                                                                             : caller_error);
  return StatusCode(status);
}

Status Refuse(Failure &failure, Status status, std::string reason) {
  return SetFailure(&failure, status, std::string(failure.subject), std::move(reason));
}

Status ReadOptions(const vantorell_options *options, Settings &settings, Failure &failure) {
  settings = Settings{};
  settings.threads = vantorell::platform::DefaultThreads();
  if (options == nullptr) {
    return Status::Ok;
  }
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
    if ((options->flags & ~kKnown) != 0) {
      return Refuse(failure, Status::Argument,
                    "unknown flags " + std::to_string(options->flags & ~kKnown));
    }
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
    if (options->format > VANTORELL_FORMAT_JPEG) {
      return Refuse(failure, Status::Argument, "unknown format " + std::to_string(options->format));
    }
    settings.format = options->format;
  }
  return Status::Ok;
}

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

namespace {

void FromCipherKey(const CipherKey &key, vantorell_key *out) noexcept {
  out->seed = key.keystream_seed;
  out->chain[0] = key.initial_chain[0];
  out->chain[1] = key.initial_chain[1];
  out->chain[2] = key.initial_chain[2];
}

using FileOperation = Status (*)(const char *, const char *, const CipherKey &, const FileOptions &,
                                 Failure *);

std::int32_t RunFile(const vantorell_key *key, const char *source, const char *destination,
                     const vantorell_options *options, bool encrypt) noexcept {
  return Guarded([&](Failure &failure) {
    Settings settings;
    if (const Status status = ReadOptions(options, settings, failure); status != Status::Ok) {
      return status;
    }
    if (source == nullptr || destination == nullptr) {
      return Refuse(failure, Status::Argument,
                    source == nullptr ? "the source is NULL" : "the destination is NULL");
    }
    CipherKey cipher_key;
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
using vantorell::api::Guarded;
using vantorell::api::Refuse;

extern "C" {

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_parse(const char *text, size_t length,
                                                            vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (text == nullptr || key == nullptr) {
      return Refuse(failure, Status::Argument,
                    text == nullptr ? "the text is NULL" : "the key is NULL");
    }
    const auto parsed = vantorell::KeyParse(std::string_view(text, length));
    if (!parsed) {
      return Refuse(failure, Status::Key,
                    "not a key (expected 8 hex digits, ':', 6 hex digits, a nonzero seed)");
    }
    vantorell::api::FromCipherKey(*parsed, key);
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_format(const vantorell_key *key,
                                                             char text[16]) {
  return Guarded([&](Failure &failure) {
    vantorell::CipherKey cipher_key;
    if (const Status status = vantorell::api::ToCipherKey(key, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    if (text == nullptr) {
      return Refuse(failure, Status::Argument, "the text is NULL");
    }
    const std::string line = vantorell::KeyFormat(cipher_key); // with its newline
    std::memcpy(text, line.data(), 15);
    text[15] = '\0';
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_load(const char *path, vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (key == nullptr) {
      return Refuse(failure, Status::Argument, "the key is NULL");
    }
    auto loaded =
        path == nullptr ? vantorell::KeyLoad(&failure) : vantorell::KeyLoadFile(path, &failure);
    if (!loaded.ok()) {
      return loaded.status();
    }
    vantorell::api::FromCipherKey(loaded.value(), key);
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_generate(vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (key == nullptr) {
      return Refuse(failure, Status::Argument, "the key is NULL");
    }
    std::uint8_t bytes[7];
    std::uint32_t seed = 0;
    while (seed == 0) { // a zero seed is not a key: draw again
      if (!vantorell::platform::RandomBytes(bytes, sizeof bytes)) {
        return SetFailure(&failure, Status::Key, {}, "the system's random source failed",
                          vantorell::platform::SystemError());
      }
      seed = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
             std::uint32_t{bytes[2]} << 8 | bytes[3];
    }
    key->seed = seed;
    key->chain[0] = bytes[4];
    key->chain[1] = bytes[5];
    key->chain[2] = bytes[6];
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_save(const vantorell_key *key,
                                                           const char *path) {
  return Guarded([&](Failure &failure) {
    vantorell::CipherKey cipher_key;
    if (const Status status = vantorell::api::ToCipherKey(key, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    if (path == nullptr) {
      return Refuse(failure, Status::Argument, "the path is NULL");
    }
    vantorell::platform::ReplaceOptions options;
    options.private_file = true;
    options.replace_existing = false;
    const std::string line = vantorell::KeyFormat(cipher_key);
    auto replacement = vantorell::platform::Replacement::Create(path, options);
    Status status = replacement.status();
    if (replacement.ok()) {
      status = replacement->Write(line.data(), line.size());
    }
    if (status == Status::Ok) {
      status = replacement->Commit();
    }
    if (status != Status::Ok) {
      const int error = vantorell::platform::SystemError();
      (void)SetFailure(&failure, status, path,
                       error == EEXIST ? "a file is already there" : "cannot write the key file",
                       error);
    }
    return status;
  });
}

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

VANTORELL_API_FN const char *VANTORELL_CALL vantorell_last_error(void) {
  return vantorell::api::t_last_error.c_str();
}

VANTORELL_API_FN const char *VANTORELL_CALL vantorell_version(void) {
  return VANTORELL_VERSION_TEXT;
}

} // extern "C"
