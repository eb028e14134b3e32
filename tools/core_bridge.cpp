// The bridge of core_bridge.hpp, and the CLI's image files until the API's
// image calls read and write them.
#include "core_bridge.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "api/api_internal.hpp"
#include "image/bmp.hpp"
#include "platform/file.hpp"
#include "png.hpp"

namespace vantorell::cli {

platform::TemporaryNames &Temporaries() {
  return api::Temporaries();
}

CipherKey ToCipherKey(const vantorell_key &key) noexcept {
  CipherKey out;
  out.keystream_seed = key.seed;
  out.initial_chain = {key.chain[0], key.chain[1], key.chain[2]};
  return out;
}

std::string FailureLine(const Failure &failure) {
  return "vantorell: " + FailureText(failure);
}

void PrintFailure(const Failure &failure) {
  const std::string line = FailureLine(failure) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool PngWritable() {
  return PngSupported();
}

namespace {

Status WriteImage(const vantorell_image &image, const std::string &path, std::uint32_t format,
                  Failure *failure) {
  auto pixels = PixelBuffer::Allocate(image.width, image.height);
  if (!pixels.ok()) {
    return pixels.status();
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels->data() + std::size_t{y} * image.width * 3,
                image.pixels + std::size_t{y} * static_cast<std::size_t>(image.stride),
                std::size_t{image.width} * 3);
  }
  if (format == VANTORELL_FORMAT_PNG) {
    auto encoded = PngEncode(PngImage{std::move(pixels.value()), {}}, failure);
    if (!encoded.ok()) {
      return encoded.status();
    }
    const std::int32_t written =
        vantorell_write_file(path.c_str(), encoded->data(), encoded->size(), nullptr);
    return written == VANTORELL_OK
               ? Status::Ok
               : SetFailure(failure, static_cast<Status>(written), "", vantorell_last_error());
  }
  FileOptions file_options;
  file_options.temporaries = &Temporaries();
  const auto header = BmpMakeHeader(image.width, image.height);
  const Status written =
      BMPWritePixels(header, path.c_str(), pixels.value(), file_options, failure);
  return written == Status::Ok
             ? written
             : CompleteFailure(failure, written, path, "", platform::SystemError());
}

} // namespace

std::int32_t SaveImage(const vantorell_image &image, const std::string &path,
                       std::uint32_t format) {
  Failure failure;
  Status status = Status::Memory;
  try {
    if (format == VANTORELL_FORMAT_PNG && !PngSupported()) {
      status = SetFailure(&failure, Status::Argument, path,
                          "PNG is not supported in this build; name the histogram .svg or .bmp");
    } else {
      status = WriteImage(image, path, format, &failure);
    }
  } catch (const std::bad_alloc &) {
    status = Status::Memory;
  }
  api::KeepLastError(status, failure);
  return StatusCode(status);
}

} // namespace vantorell::cli
