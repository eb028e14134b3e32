#include "support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/key.hpp"
#include "image/bmp.hpp"

namespace vantorell::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string WriteKeyFile(const TempDir &dir, const CipherKey &key, const std::string &name) {
  const std::string path = dir / name;
  const std::string text = KeyFormat(key);
  WriteFile(path, Bytes(text.begin(), text.end()));
  ::chmod(path.c_str(), 0600);
  return path;
}

KeyEnvironment::KeyEnvironment(const std::string &path) {
  const char *old = std::getenv("VANTORELL_KEY_FILE");
  had_previous_ = old != nullptr;
  previous_ = old ? old : "";
  ::setenv("VANTORELL_KEY_FILE", path.c_str(), 1);
}

KeyEnvironment::~KeyEnvironment() {
  if (had_previous_) {
    ::setenv("VANTORELL_KEY_FILE", previous_.c_str(), 1);
  } else {
    ::unsetenv("VANTORELL_KEY_FILE");
  }
}

PixelBuffer RandomPixels(Rng &rng, std::uint32_t width, std::uint32_t height) {
  auto pixels = PixelBuffer::Allocate(width, height);
  for (std::size_t i = 0; i < pixels->size_bytes(); ++i) {
    pixels->data()[i] = rng.Byte();
  }
  return std::move(pixels).value();
}

Bytes MakeBmp(const PixelBuffer &pixels) {
  const auto header = BmpMakeHeader(pixels.width(), pixels.height());
  return BmpEncode(header, pixels).value();
}

PixelBuffer PixelsFrom(std::uint32_t width, std::uint32_t height, const Bytes &rgb) {
  auto pixels = PixelBuffer::Allocate(width, height);
  if (rgb.size() != pixels->size_bytes()) {
    throw std::runtime_error("pixel bytes do not match the size");
  }
  std::copy(rgb.begin(), rgb.end(), pixels->data());
  return std::move(pixels).value();
}

Bytes ToBytes(const PixelBuffer &pixels) {
  return Bytes(pixels.data(), pixels.data() + pixels.size_bytes());
}

std::multimap<std::string, std::string> ReadVectorFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::multimap<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream words(line);
    std::string name, part, value;
    words >> name;
    while (words >> part) {
      value += part;
    }
    values.emplace(name, value);
  }
  return values;
}

Bytes HexBytes(const std::string &hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string SourcePath(const std::string &relative) {
  return std::string(VANTORELL_SOURCE_DIR) + "/" + relative;
}

} // namespace vantorell::test
