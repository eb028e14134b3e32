// A stand-in for the histogram picture, which is being written on its own
// branch; it goes when the real one is merged.
#include "cli.hpp"
#include "diagnostics/analysis.hpp"
#include "histogram.hpp"
#include "image/bmp.hpp"

namespace vantorell::cli {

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
