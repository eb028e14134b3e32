// A camera application's two routes for one frame held in memory (top row
// first, red-green-blue), through the public headers only:
//   file:   key file + plaintext BMP, BMPEncrypt, read the result back,
//           unlink the three files;
//   pixels: vantorell_encrypt_pixels on the frame, in place.
// Usage: vantorell_camera_bench time DIR WIDTH HEIGHT RUNS
//        vantorell_camera_bench memory WIDTH HEIGHT THREADS
// `time` prints the median, lowest and highest of RUNS runs of each route;
// `memory` prints the peak resident memory that one vantorell_encrypt_pixels
// call adds to the frame's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantorell/api.h"

namespace {

// The time mode runs both routes once on copies of one generated frame and goes on only if they
// yield equal bytes. It then times the file route, the pixel call with different thread counts,
// the same call on a bottom-up layout, and a bare copy of the frame. Each timed body starts by
// restoring the plain frame, so the cost of that copy is in every figure and the last row shows
// how large it is. The memory mode makes a single call and compares resident sizes read from
// /proc. The pixel calls get this key directly, the file route through a key file named in the
// environment.
constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};

// Stores v least significant byte first whatever the host's byte order, as BMP headers need it; 54
// becomes the bytes 54, 0, 0, 0.
void Put32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The frame as a BMP file's bytes: bottom row first, blue-green-red, padded.
std::vector<std::uint8_t> ToBmp(const std::vector<std::uint8_t> &frame, std::uint32_t w,
                                std::uint32_t h) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 has 15 bytes of pixels and a
  // stride of 16, while a width of 4 has 12 and needs no padding.
  const std::size_t stride = (std::size_t{w} * 3 + 3) / 4 * 4;
  // Zero-filled, so the row padding and the header fields not set below, such as compression (0
  // for none), are already right.
  std::vector<std::uint8_t> file(54 + stride * h, 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(&file[2], static_cast<std::uint32_t>(file.size()));
  // The pixels start after the 14-byte file header and the 40-byte info header.
  Put32(&file[10], 54);
  Put32(&file[14], 40);
  Put32(&file[18], w);
  // A positive height is what tells a BMP reader that the bottom row comes first.
  Put32(&file[22], h);
  file[26] = 1;
  file[28] = 24;
  Put32(&file[34], static_cast<std::uint32_t>(stride * h));
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t *from = frame.data() + std::size_t{y} * w * 3;
    // Flips the rows: with h = 3, row 0 of the frame lands in slot 2 of the file and row 2 in slot
    // 0.
    std::uint8_t *to = file.data() + 54 + std::size_t{h - 1 - y} * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  return file;
}

// Undoes ToBmp, assuming its fixed 54-byte header and stride rather than reading them from the
// file. The frame must already hold w * h * 3 bytes.
void FromBmp(const std::vector<std::uint8_t> &file, std::vector<std::uint8_t> &frame,
             std::uint32_t w, std::uint32_t h) {
  const std::size_t stride = (std::size_t{w} * 3 + 3) / 4 * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t *from = file.data() + 54 + std::size_t{h - 1 - y} * stride;
    std::uint8_t *to = frame.data() + std::size_t{y} * w * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
}

// Returns true only when every byte was written and the close succeeded. The mode counts only when
// the file is created.
bool WriteAll(const std::string &path, const void *data, std::size_t size, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    // write may take fewer bytes than it was offered, so the loop goes on from where it stopped. A
    // result of 0 counts as failure, or the loop could spin.
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so its result decides too.
  return ::close(fd) == 0;
}

bool ReadAll(const std::string &path, std::vector<std::uint8_t> &out) {
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

// Widens each byte to one UTF-16 unit, which equals the path's text only for ASCII.
std::u16string Wide(const std::string &path) {
  return std::u16string(path.begin(), path.end()); // our folders are ASCII
}

// The whole file route of one frame, as an application does it today.
bool FileRoute(const std::string &dir, std::vector<std::uint8_t> &frame, std::uint32_t w,
               std::uint32_t h) {
  const std::string key = dir + "/key", plain = dir + "/plain.bmp", cipher = dir + "/cipher.bmp";
  char line[16];
  // The key's line is 15 characters; the sixteenth byte of the buffer, for the terminator, is not
  // written to the file.
  if (vantorell_key_format(&kKey, line) != VANTORELL_OK || !WriteAll(key, line, 15, 0600)) {
    return false;
  }
  ::setenv("VANTORELL_KEY_FILE", key.c_str(), 1);
  // Building the BMP, reading the result back and removing the files all fall within the time
  // measured for this route.
  const std::vector<std::uint8_t> bmp = ToBmp(frame, w, h);
  if (!WriteAll(plain, bmp.data(), bmp.size(), 0600)) {
    return false;
  }
  const std::u16string wplain = Wide(plain), wcipher = Wide(cipher);
  // BMPEncrypt is given no key, so the key file and the environment variable that names it must be
  // in place by now.
  if (BMPEncrypt(wplain.c_str(), wcipher.c_str()) != VANTORELL_OK) {
    return false;
  }
  std::vector<std::uint8_t> back;
  // FromBmp indexes by w and h alone, so the size has to match before it runs.
  if (!ReadAll(cipher, back) || back.size() != bmp.size()) {
    return false;
  }
  // The frame now holds the encrypted picture; a caller that repeats the route must restore the
  // plain one first.
  FromBmp(back, frame, w, h);
  return ::unlink(key.c_str()) == 0 && ::unlink(plain.c_str()) == 0 &&
         ::unlink(cipher.c_str()) == 0;
}

// Fills the frame from an xorshift generator with a fixed start, so every run of the program sees
// the same bytes. The start must not be 0, a state the generator never leaves.
std::vector<std::uint8_t> Frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> frame(std::size_t{w} * h * 3);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint8_t &byte : frame) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x >> 32);
  }
  return frame;
}

// Compares whole words, so the field is passed with its colon, as in "VmRSS:". Returns -1 when the
// field or the file is not there.
long StatusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == field) {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

template <class Body> void Time(const char *name, unsigned runs, Body body) {
  std::vector<double> ms;
  // With runs = 5 the body is called six times and five times are kept.
  for (unsigned run = 0; run <= runs; ++run) { // the first run warms up
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
      std::fprintf(stderr, "%s failed: %s\n", name, vantorell_last_error());
      std::exit(1);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (run > 0) {
      ms.push_back(took.count());
    }
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: of four sorted times, the third.
  std::printf("%-34s median %7.1f ms  (%.1f to %.1f)\n", name, ms[ms.size() / 2], ms.front(),
              ms.back());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "time") == 0) {
    const std::string dir = argv[2];
    const auto w = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto h = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const auto runs = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    std::vector<std::uint8_t> frame = Frame(w, h);
    // Stays untouched, as both routes overwrite the frame they are given.
    const std::vector<std::uint8_t> plain = frame;
    // Both routes must give the same picture.
    std::vector<std::uint8_t> by_file = plain, by_pixels = plain;
    if (!FileRoute(dir, by_file, w, h) ||
        vantorell_encrypt_pixels(&kKey, by_pixels.data(), w, h, std::ptrdiff_t{w} * 3,
                                 VANTORELL_RGB | VANTORELL_TOP_DOWN, nullptr) != VANTORELL_OK ||
        by_file != by_pixels) {
      std::fprintf(stderr, "the routes differ\n");
      return 1;
    }
    Time("file route (BMPEncrypt)", runs, [&] {
      frame = plain;
      return FileRoute(dir, frame, w, h);
    });
    for (const unsigned threads : {1u, 0u}) {
      vantorell_options options = VANTORELL_OPTIONS_INIT;
      options.threads = threads;
      const std::string name = "vantorell_encrypt_pixels threads " + std::to_string(threads);
      Time(name.c_str(), runs, [&] {
        frame = plain; // as the file route starts from the plain frame
        return vantorell_encrypt_pixels(&kKey, frame.data(), w, h, std::ptrdiff_t{w} * 3,
                                        VANTORELL_RGB | VANTORELL_TOP_DOWN,
                                        &options) == VANTORELL_OK;
      });
    }
    {
      // A BMP's own order: the rows and bytes are turned in place and back.
      vantorell_options options = VANTORELL_OPTIONS_INIT;
      // The same bytes are read here as another layout, so the result is another picture and is
      // not compared with the earlier ones.
      Time("  the same, bottom-up BGR", runs, [&] {
        frame = plain;
        return vantorell_encrypt_pixels(&kKey, frame.data(), w, h, std::ptrdiff_t{w} * 3,
                                        VANTORELL_BGR | VANTORELL_BOTTOM_UP,
                                        &options) == VANTORELL_OK;
      });
    }
    Time("copying the frame alone", runs, [&] {
      frame = plain;
      return true;
    });
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "memory") == 0) {
    const auto w = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto h = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    vantorell_options options = VANTORELL_OPTIONS_INIT;
    options.threads = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    // Filling the frame touches its pages, so they are resident before the first reading and do
    // not count as added by the call.
    std::vector<std::uint8_t> frame = Frame(w, h);
    // Resets the peak to what is resident now (Linux: clear_refs 5).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS:");
    if (vantorell_encrypt_pixels(&kKey, frame.data(), w, h, std::ptrdiff_t{w} * 3,
                                 VANTORELL_RGB | VANTORELL_TOP_DOWN, &options) != VANTORELL_OK) {
      return 1;
    }
    // VmHWM is a high-water mark: it still shows memory that the call took and gave back before
    // returning.
    const long peak = StatusKiB("VmHWM:");
    std::printf("threads %s: frame %.1f MiB, peak added by the call %.1f MiB\n", argv[4],
                static_cast<double>(frame.size()) / 1048576.0,
                static_cast<double>(peak - before) / 1024.0);
    return 0;
  }
  std::fprintf(stderr, "usage: %s time DIR WIDTH HEIGHT RUNS | memory WIDTH HEIGHT THREADS\n",
               argv[0]);
  return 2;
}
