// The API's keys: parsing with the specific fault, the key file's line,
// loading, generating and saving. Every host reads and writes keys here.
#include <cstring>
#include <string>
#include <string_view>

#include "api/api_internal.hpp"
#include "cipher/key.hpp"
#include "platform/system.hpp"

using vantorell::CipherKey;
using vantorell::Failure;
using vantorell::Status;
using vantorell::api::Guarded;
using vantorell::api::Refuse;

namespace {

// Backs the pointer that vantorell_key_file() returns. Being per thread, it is not overwritten by
// calls on other threads; the pointer holds until this thread's next successful call there, or the
// thread's end.
thread_local std::string t_key_file;

// Writes `key` to `path` (NULL: the default key file) under `options`.
// NULL `path` is a fault where `path_required`.
std::int32_t WriteKey(const vantorell_key *key, const char *path, bool path_required,
                      vantorell::KeySaveOptions options) {
  // The key is checked before the path, so when both are bad the key's fault is the one reported.
  return Guarded([&](Failure &failure) {
    CipherKey cipher_key;
    if (const Status status = vantorell::api::ToCipherKey(key, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    std::string where;
    // vantorell_key_save() asks for this refusal; vantorell_key_write() does not, and its NULL
    // falls through to the default key file.
    if (path == nullptr && path_required) {
      return Refuse(failure, Status::Argument, "the path is NULL");
    }
    if (path != nullptr) {
      where = path;
    } else if (auto found = vantorell::KeyFileDefaultPath(); found.ok()) {
      where = std::move(found.value());
    } else {
      return Refuse(failure, Status::Key, "no key file location: set VANTORELL_KEY_FILE or HOME");
    }
    // `options` is this function's own copy, so both callers get the table set here and need not
    // know of it.
    options.temporaries = &vantorell::api::Temporaries();
    return vantorell::KeySave(cipher_key, where, options, &failure);
  });
}

} // namespace

extern "C" {

// *key is written only after the text has parsed, so a failed call leaves the caller's key as it
// was.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_parse(const char *text, size_t length,
                                                            vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (text == nullptr || key == nullptr) {
      return Refuse(failure, Status::Argument,
                    text == nullptr ? "the text is NULL" : "the key is NULL");
    }
    // The view is bounded by `length`, so the text needs no terminating zero.
    auto parsed = vantorell::KeyParseText(std::string_view(text, length), "the key text", &failure);
    if (!parsed.ok()) {
      return parsed.status();
    }
    vantorell::api::FromCipherKey(parsed.value(), key);
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_format(const vantorell_key *key,
                                                             char text[16]) {
  return Guarded([&](Failure &failure) {
    CipherKey cipher_key;
    if (const Status status = vantorell::api::ToCipherKey(key, cipher_key, failure);
        status != Status::Ok) {
      return status;
    }
    if (text == nullptr) {
      return Refuse(failure, Status::Argument, "the text is NULL");
    }
    // The first 15 characters are kept and the terminator goes where the newline was, so a success
    // fills all 16 bytes of `text`. The copy relies on KeyFormat() giving at least 15 characters;
    // a longer key line would need a larger buffer in the API as well.
    const std::string line = vantorell::KeyFormat(cipher_key); // with its newline
    std::memcpy(text, line.data(), 15);
    text[15] = '\0';
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_read(const char *path, uint32_t flags,
                                                           vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (key == nullptr) {
      return Refuse(failure, Status::Argument, "the key is NULL");
    }
    // The message carries only the bits that are not known, in decimal, and not the whole flags
    // value.
    if ((flags & ~std::uint32_t{VANTORELL_KEY_STREAMS}) != 0) {
      return Refuse(failure, Status::Argument,
                    "unknown flags " +
                        std::to_string(flags & ~std::uint32_t{VANTORELL_KEY_STREAMS}));
    }
    // NULL goes to KeyLoad() whatever the flags say. VANTORELL_KEY_STREAMS matters only with a
    // path, where it picks KeyLoadExplicit() over KeyLoadFile().
    auto loaded = path == nullptr ? vantorell::KeyLoad(&failure)
                  : (flags & VANTORELL_KEY_STREAMS) != 0
                      ? vantorell::KeyLoadExplicit(path, &failure)
                      : vantorell::KeyLoadFile(path, &failure);
    if (!loaded.ok()) {
      return loaded.status();
    }
    vantorell::api::FromCipherKey(loaded.value(), key);
    return Status::Ok;
  });
}

// With no flags set, a path is read by KeyLoadFile(), and NULL still takes the KeyLoad() route.
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_load(const char *path, vantorell_key *key) {
  return vantorell_key_read(path, 0, key);
}

VANTORELL_API_FN const char *VANTORELL_CALL vantorell_key_file(void) {
  // Guarded() can return only a status code, so the string leaves through this variable. It stays
  // NULL on failure, with the reason kept as this thread's last error.
  const char *found = nullptr;
  (void)Guarded([&](Failure &failure) {
    auto path = vantorell::KeyFileDefaultPath();
    if (!path.ok()) {
      return Refuse(failure, Status::Key, "no key file location: set VANTORELL_KEY_FILE or HOME");
    }
    // The string must move into the thread's storage before its pointer is taken, because `path`
    // is gone once the body returns.
    t_key_file = std::move(path.value());
    found = t_key_file.c_str();
    return Status::Ok;
  });
  return found;
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_generate(vantorell_key *key) {
  return Guarded([&](Failure &failure) {
    if (key == nullptr) {
      return Refuse(failure, Status::Argument, "the key is NULL");
    }
    // Four bytes for the seed and three for the chain, drawn together.
    std::uint8_t bytes[7];
    std::uint32_t seed = 0;
    // A redraw replaces all seven bytes, so the chain comes from the same draw as the seed that is
    // kept. Starting at zero makes the loop run at least once.
    while (seed == 0) { // a zero seed is not a key: draw again
      if (!vantorell::platform::RandomBytes(bytes, sizeof bytes)) {
        // *key has not been touched yet, so a failed draw leaves the caller's key unchanged.
        return SetFailure(&failure, Status::Key, {}, "the system's random source failed",
                          vantorell::platform::SystemError());
      }
      // The first byte is the highest: 12 34 56 78 in hex gives the seed 0x12345678.
      seed = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
             std::uint32_t{bytes[2]} << 8 | bytes[3];
    }
    key->seed = seed;
    key->chain[0] = bytes[4];
    key->chain[1] = bytes[5];
    key->chain[2] = bytes[6];
    std::memset(bytes, 0, sizeof bytes);
    return Status::Ok;
  });
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_save(const vantorell_key *key,
                                                           const char *path) {
  // No flags here: the save runs with the default KeySaveOptions, and a NULL path is a fault.
  return WriteKey(key, path, true, {});
}

VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_write(const vantorell_key *key,
                                                            const char *path, uint32_t flags) {
  constexpr std::uint32_t kKnown = VANTORELL_KEY_REPLACE | VANTORELL_KEY_MAKE_FOLDERS;
  if ((flags & ~kKnown) != 0) {
    // The refusal goes through Guarded() as well, so that its reason becomes the last error. It
    // comes before the key or the path is looked at.
    return Guarded([flags](Failure &failure) {
      return Refuse(failure, Status::Argument, "unknown flags " + std::to_string(flags & ~kKnown));
    });
  }
  vantorell::KeySaveOptions options;
  options.replace = (flags & VANTORELL_KEY_REPLACE) != 0;
  options.make_folders = (flags & VANTORELL_KEY_MAKE_FOLDERS) != 0;
  return WriteKey(key, path, false, options);
}

} // extern "C"
