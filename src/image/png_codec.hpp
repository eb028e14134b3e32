// PNG files: 8-bit RGB in (palette and grey expanded, 16-bit reduced and
// alpha dropped or kept when asked) and RGB or RGBA out, through libspng.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/status.hpp"
#include "image/picture.hpp"
#include "platform/file.hpp"

namespace vantorell {

// False in builds without libspng (cross builds): PNG files are then refused,
// the calls below failing with this reason.
[[nodiscard]] bool PngSupported() noexcept;
inline constexpr const char *kNoPngReason = "PNG is not supported in this build";

// Returns the picture of a PNG file held in memory. 16-bit samples are
// refused unless options.reduce_depth; alpha (an alpha channel, or
// transparency in tRNS) as options.alpha says. Corrupt files (CRCs are
// checked) and truncated ones are refused with Status::Format and a reason.
// More than kMaxPixels pixels, or than options.max_pixels when it is not 0,
// give Status::TooLarge before anything is allocated. A grey image's iCCP
// profile does not describe RGB and is dropped.
[[nodiscard]] Result<Picture> PngDecode(std::span<const std::uint8_t> bytes,
                                        const PictureOptions &options, Failure *failure);

// The same for a file `size` bytes long, read from its start as the decoder
// asks for it, so that the file is never held whole: memory holds the pixels
// and the chunks before the first IDAT.
[[nodiscard]] Result<Picture> PngDecodeFile(const platform::File &file, std::uint64_t size,
                                            const PictureOptions &options, Failure *failure);

// Encodes an 8-bit RGB PNG (RGBA when the picture keeps its alpha), with
// its png_chunks right after IHDR, handing the bytes to `write` piece by
// piece as they are made rather than holding the file: a cipher image is
// stored, so its file is as large as its pixels. Noise-like pixels are
// stored uncompressed, since deflate cannot shrink them; others use zlib's
// fastest level. Returns Status::Ok, the first failure of `write`, the
// encoder's, or Status::Argument when png_chunks is not a run of whole chunks.
[[nodiscard]] Status PngEncodeTo(const Picture &picture,
                                 const std::function<Status(std::span<const std::uint8_t>)> &write,
                                 Failure *failure);

// The same file, into memory.
[[nodiscard]] Result<std::vector<std::uint8_t>> PngEncode(const Picture &picture, Failure *failure);

} // namespace vantorell
