// Helpers shared by the tests: temporary folders, files, key files, BMP bytes
// and a small deterministic random generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cipher/cipher.hpp"
#include "image/pixel_buffer.hpp"

// Defined in builds with AddressSanitizer or ThreadSanitizer, which reserve
// address space of their own and run threads far slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTORELL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTORELL_SANITIZED 1
#endif
#endif

namespace vantorell::test {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: the same numbers on every machine, for property tests.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>(Next() % bound); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }

private:
  std::uint64_t state_;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const;

private:
  std::filesystem::path path_;
};

Bytes ReadFile(const std::string &path);
void WriteFile(const std::string &path, const Bytes &bytes);

// Writes a key file with mode 0600 and returns its path.
std::string WriteKeyFile(const TempDir &dir, const CipherKey &key, const std::string &name = "key");

// Sets VANTORELL_KEY_FILE for the life of the object.
class KeyEnvironment {
public:
  explicit KeyEnvironment(const std::string &path);
  ~KeyEnvironment();

private:
  std::string previous_;
  bool had_previous_;
};

// Returns a buffer of random pixels.
PixelBuffer RandomPixels(Rng &rng, std::uint32_t width, std::uint32_t height);

// Returns the bytes of a classic 24-bit BMP holding `pixels`.
Bytes MakeBmp(const PixelBuffer &pixels);

// Returns the pixels of `bytes` interpreted as a PixelBuffer (row-major RGB).
PixelBuffer PixelsFrom(std::uint32_t width, std::uint32_t height, const Bytes &rgb);

Bytes ToBytes(const PixelBuffer &pixels);

// Parses a known-answer file: "name hexdigits..." lines, '#' comments.
std::multimap<std::string, std::string> ReadVectorFile(const std::string &path);
Bytes HexBytes(const std::string &hex);

// Where the committed test data lives.
std::string SourcePath(const std::string &relative);

// The key used by most tests.
inline CipherKey TestKey() {
  return CipherKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};
}

} // namespace vantorell::test
