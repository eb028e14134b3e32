// Stand-ins for the batch runner and the histogram picture, which are being
// written on their own branches; each goes when its real version is merged.
#include <cstdio>
#include <filesystem>

#include "cli.hpp"
#include "diagnostics/analysis.hpp"
#include "histogram.hpp"
#include "image/bmp.hpp"

namespace vantorell::cli {

int RunBatch(const TransformArgs &args, const CipherKey &key) {
  int status = 0;
  const unsigned threads = args.jobs != 0 ? args.jobs : 1;
  for (const std::string &input : args.inputs) {
    const auto out =
        std::filesystem::path(*args.output_dir) / std::filesystem::path(input).filename();
    std::filesystem::create_directories(out.parent_path());
    if (const auto failure = TransformFile(args, key, input, out.string(), threads)) {
      std::fprintf(stderr, "vantorell: %s\n", FailureText(*failure).c_str());
      status = kExitFailure;
    }
  }
  return status;
}

Status WriteHistogram(const std::string &path, const std::string &, const PixelBuffer &plain,
                      const PixelBuffer &cipher, Failure *) {
  auto picture = HistogramPicture(ChannelHistogram(plain), ChannelHistogram(cipher));
  if (!picture.ok()) {
    return picture.status();
  }
  return BMPWritePixels(BmpMakeHeader(picture->width(), picture->height()), path.c_str(),
                        picture.value());
}

} // namespace vantorell::cli
