// Times the pixel API's one call on a frame in memory, without files, for
// bench/browser.sh to set against the same call compiled to WebAssembly:
//   vantorell_cipher_frame WIDTH HEIGHT THREADS REPEATS [rgb] [plan]
// Prints the median and the fastest run in milliseconds, for 4-byte canvas
// pixels (RGBX, top row first) as the page passes them, or 3-byte RGB. With
// `plan`, each run is a frame through one plan made beforehand, after a few
// frames of warm-up, so that the plan's scratch is already there.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vantorell/api.h"

int main(int argc, char **argv) {
  bool rgb = false;
  bool planned = false;
  for (int word = 5; word < argc; ++word) {
    rgb = rgb || std::string_view(argv[word]) == "rgb";
    planned = planned || std::string_view(argv[word]) == "plan";
  }
  if (argc < 5 || argc > 7 || argc - 5 != int{rgb} + int{planned}) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT THREADS REPEATS [rgb] [plan]\n", argv[0]);
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  options.threads = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const int repeats = std::max(1, std::atoi(argv[4]));
  const std::uint32_t bytes_per_pixel = rgb ? 3 : 4;
  const std::uint32_t layout = (rgb ? VANTORELL_RGB : VANTORELL_RGBX) | VANTORELL_TOP_DOWN;
  std::vector<std::uint8_t> frame(std::size_t{width} * height * bytes_per_pixel);
  std::uint32_t x = 1;
  for (auto &byte : frame) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  vantorell_key key{};
  if (vantorell_key_parse("0123abcd:a1b2c3", 15, &key) != VANTORELL_OK) {
    return 1;
  }
  vantorell_plan *plan = nullptr;
  if (planned && vantorell_plan_create(&key, width, height, &options, &plan) != VANTORELL_OK) {
    std::fprintf(stderr, "%s\n", vantorell_last_error());
    return 1;
  }
  const std::ptrdiff_t stride = std::ptrdiff_t{width} * bytes_per_pixel;
  const int warm_up = planned ? std::min(repeats, 5) : 0;
  std::vector<double> times;
  for (int run = 0; run < warm_up + repeats; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t status =
        planned
            ? vantorell_plan_encrypt_pixels(plan, frame.data(), stride, layout, &options)
            : vantorell_encrypt_pixels(&key, frame.data(), width, height, stride, layout, &options);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (status != VANTORELL_OK) {
      std::fprintf(stderr, "%s\n", vantorell_last_error());
      return 1;
    }
    if (run >= warm_up) {
      times.push_back(took.count());
    }
  }
  vantorell_plan_free(plan);
  std::sort(times.begin(), times.end());
  std::printf("%.2f %.2f\n", times[times.size() / 2], times.front());
  return 0;
}
