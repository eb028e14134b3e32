/*
 * Supplies tests with scratch folders, files, a key setting and pixel data. Failures to create,
 * open or write surface as std::runtime_error, so a test stops there instead of running on bad
 * input. The folder and the environment setting are undone by destructors, which run even when a
 * test leaves early. The environment is shared by the whole process, so objects that change it
 * must be destroyed in reverse order of creation.
 */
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

namespace vantorell::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string;
  // afterwards it holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own write permission on the folder, which would block deleting
  // the entries. Errors go to `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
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
  // The stream creates the file with whatever mode the umask leaves, so the mode is set once the
  // file exists.
  WriteFile(path, Bytes(text.begin(), text.end()));
  ::chmod(path.c_str(), 0600);
  return path;
}

KeyEnvironment::KeyEnvironment(const std::string &path) {
  const char *old = std::getenv("VANTORELL_KEY_FILE");
  // Unset and set-but-empty are different states; the flag lets the destructor restore the right
  // one.
  had_previous_ = old != nullptr;
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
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
  // Bytes are drawn in storage order, so an equal generator state and size give equal pixels.
  for (std::size_t i = 0; i < pixels->size_bytes(); ++i) {
    pixels->data()[i] = rng.Byte();
  }
  return std::move(pixels).value();
}

// Written here from the file format, not with the library's writer, so that
// tests comparing against it compare the library with something else.
Bytes MakeBmp(const PixelBuffer &pixels) {
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  // Width 5 gives 15 bytes of pixels: (15 + 3) / 4 * 4 = 16, one byte of padding, left zero by the
  // fill below.
  const std::size_t stride = (3 * width + 3) / 4 * 4; // rows are padded to 4 bytes
  const std::size_t image_size = stride * height;
  Bytes file(54 + image_size, 0);
  auto put = [&](std::size_t at, std::size_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      file[at + i] = static_cast<std::uint8_t>(value >> (8 * i)); // little-endian
    }
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, file.size(), 4);
  put(10, 54, 4); // pixels start after the two headers
  put(14, 40, 4); // BITMAPINFOHEADER
  put(18, width, 4);
  put(22, height, 4); // positive: the bottom row is stored first
  put(26, 1, 2);      // planes
  put(28, 24, 2);     // bits per pixel
  put(34, image_size, 4);
  put(38, 2835, 4); // 72 dots per inch, in dots per metre
  put(42, 2835, 4);
  for (std::size_t y = 0; y < height; ++y) {
    // With height 3, y = 0 reads source row 2 and y = 2 reads row 0.
    const std::uint8_t *rgb = pixels.data() + 3 * width * (height - 1 - y);
    std::uint8_t *out = file.data() + 54 + stride * y;
    for (std::size_t x = 0; x < width; ++x) {
      out[3 * x] = rgb[3 * x + 2]; // blue, green, red
      out[3 * x + 1] = rgb[3 * x + 1];
      out[3 * x + 2] = rgb[3 * x];
    }
  }
  return file;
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
    // Digits may be split into groups: "name 0a1b 2c" yields "0a1b2c". Repeated names each keep
    // their own entry, in file order.
    while (words >> part) {
      value += part;
    }
    values.emplace(name, value);
  }
  return values;
}

Bytes HexBytes(const std::string &hex) {
  Bytes out;
  // Takes two digits a byte: "0a1b" gives 10, 27. Writing the bound as i + 1 avoids unsigned
  // wraparound on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string SourcePath(const std::string &relative) {
  return std::string(VANTORELL_SOURCE_DIR) + "/" + relative;
}

} // namespace vantorell::test
