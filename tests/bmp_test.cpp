#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "cipher/file_ops.hpp"
#include "image/bmp.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using test::Bytes;

Bytes Rgb(const BmpImage &image) {
  return test::ToBytes(image.pixels);
}

// Widths 1 to 8 cover every padding; written files come back byte for byte.
TEST(Bmp, WritesAndReadsEveryPadding) {
  test::Rng rng(3);
  test::TempDir dir;
  for (std::uint32_t width = 1; width <= 8; ++width) {
    const PixelBuffer pixels = test::RandomPixels(rng, width, 3);
    const std::string path = dir / (std::to_string(width) + "-wide.bmp");
    const auto header = BmpMakeHeader(width, 3);
    ASSERT_EQ(BMPWritePixels(header, path.c_str(), pixels), Status::Ok);
    const Bytes file = test::ReadFile(path);
    const std::size_t stride = static_cast<std::size_t>(BmpRowStride(width));
    EXPECT_EQ(file.size(), 54 + 3 * stride) << "width " << width;
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t pad = 3 * width; pad < stride; ++pad) {
        EXPECT_EQ(file[54 + row * stride + pad], 0) << "padding is zero";
      }
    }
    // Bottom row first, blue green red.
    EXPECT_EQ(file[54], pixels.data()[2 * width * 3 + 2]);
    EXPECT_EQ(file[56], pixels.data()[2 * width * 3 + 0]);
    auto back = BMPReadPixels(path.c_str());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Rgb(back.value()), test::ToBytes(pixels));
    auto size = BMPReadSize(path.c_str());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, 3u);
  }
}

// Files above the 1 MiB I/O buffer: rows and padding that straddle its
// boundary, single rows longer than it, and a trailer longer than it. The
// expected bytes are laid out here by hand.
TEST(Bmp, LargeFilesCrossTheBufferBoundary) {
  test::Rng rng(4);
  test::TempDir dir;
  for (const auto &[w, h] : {std::pair{1001u, 400u}, {349526u, 2u}, {1u, 300000u}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const PixelBuffer pixels = test::RandomPixels(rng, w, h);
    const auto header = BmpMakeHeader(w, h);
    Bytes expected(header.begin(), header.end());
    for (std::uint32_t row = h; row-- > 0;) {
      const std::uint8_t *p = pixels.data() + std::size_t{row} * w * 3;
      for (std::uint32_t x = 0; x < w; ++x, p += 3) {
        expected.insert(expected.end(), {p[2], p[1], p[0]});
      }
      expected.insert(expected.end(), w & 3, 0);
    }
    const std::string path = dir / "large.bmp";
    ASSERT_EQ(BMPWritePixels(header, path.c_str(), pixels), Status::Ok);
    EXPECT_TRUE(test::ReadFile(path) == expected);
    auto back = BMPReadPixels(path.c_str());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(Rgb(back.value()) == test::ToBytes(pixels));
    EXPECT_TRUE(back->trailer.empty());
    // A trailer longer than the buffer comes after the rows and back again.
    Bytes trailer(1500000);
    for (std::size_t i = 0; i < trailer.size(); ++i) {
      trailer[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    const BmpImage image{Bytes(header.begin(), header.end()), pixels.Clone().value(), trailer};
    ASSERT_EQ(BMPWritePixels(image, path.c_str()), Status::Ok);
    expected.insert(expected.end(), trailer.begin(), trailer.end());
    EXPECT_TRUE(test::ReadFile(path) == expected);
    back = BMPReadPixels(path.c_str());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(Rgb(back.value()) == test::ToBytes(pixels));
    // Past the buffer's size it stays in the file and is copied when written.
    ASSERT_TRUE(back->tail != nullptr);
    EXPECT_TRUE(back->trailer.empty());
    EXPECT_EQ(back->tail->size, trailer.size());
    const std::string copy = dir / "copy.bmp";
    ASSERT_EQ(BMPWritePixels(back.value(), copy.c_str()), Status::Ok);
    EXPECT_TRUE(test::ReadFile(copy) == expected);
  }
}

// Rows converted in ranges, as threads would split them, join to the whole
// image both ways; ranges outside the image or short spans are refused.
TEST(BmpFormat, RowRangesJoinToTheWholeImage) {
  test::Rng rng(6);
  for (std::uint32_t width : {1u, 3u, 4u, 7u}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const std::uint32_t height = 7;
    const PixelBuffer pixels = test::RandomPixels(rng, width, height);
    const Bytes file = test::MakeBmp(pixels);
    const auto array = std::span(file).subspan(kBmpMinHeaderSize);
    const auto check = BmpValidateHeader(file, file.size());
    ASSERT_EQ(check.status, Status::Ok);
    const std::size_t stride = static_cast<std::size_t>(BmpRowStride(width));
    PixelBuffer decoded = PixelBuffer::Allocate(width, height).value();
    Bytes encoded(array.size(), 0xEE);
    for (const auto &[first, count] : {std::pair{0u, 2u}, {2u, 1u}, {3u, 0u}, {3u, 4u}}) {
      const auto rows = array.subspan(first * stride);
      ASSERT_EQ(BmpDecodeRows(rows, check.layout, decoded, first, count), Status::Ok);
      ASSERT_EQ(BmpEncodeRows(pixels, std::span(encoded).subspan(first * stride), first, count),
                Status::Ok);
    }
    EXPECT_EQ(test::ToBytes(decoded), test::ToBytes(pixels));
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), array.begin()));
    // The last row's padding is not needed; its pixels are.
    const auto last = array.subspan((height - 1) * stride, width * 3);
    EXPECT_EQ(BmpDecodeRows(last, check.layout, decoded, height - 1, 1), Status::Ok);
    EXPECT_EQ(BmpDecodeRows(last.first(width * 3 - 1), check.layout, decoded, height - 1, 1),
              Status::Argument);
    EXPECT_EQ(BmpDecodeRows(array, check.layout, decoded, 5, 3), Status::Argument);
    EXPECT_EQ(BmpEncodeRows(pixels, std::span(encoded).first(2 * stride - 1), 0, 2),
              Status::Argument);
    EXPECT_EQ(BmpEncodeRows(pixels, encoded, height, 1), Status::Argument);
  }
}

TEST(Bmp, OnePixelFileIs58Bytes) {
  const Bytes file = test::ReadFile(test::SourcePath("tests/fixtures/valid/one-pixel.bmp"));
  ASSERT_EQ(file.size(), 58u);
  auto image = BmpDecode(file);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(BmpEncode(image->header, image->pixels).value(), file);
}

// Expects `out` to be `source` with every row's padding zero: the bytes
// before and behind the pixel array are the source's, and a last row whose
// padding the source lacks gets it.
void ExpectSameOutsidePadding(const Bytes &out, const Bytes &source, const BmpLayout &layout) {
  const std::uint64_t trailer =
      source.size() > layout.pixel_end() ? source.size() - layout.pixel_end() : 0;
  ASSERT_EQ(out.size(), layout.pixel_end() + trailer);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool padding = i >= layout.pixel_offset && i < layout.pixel_end() &&
                         (i - layout.pixel_offset) % layout.row_stride >= 3 * layout.width;
    ASSERT_EQ(out[i], padding ? 0 : source[i]) << "byte " << i;
  }
}

// Valid files with unusual headers or bytes keep every byte outside the pixel
// array, from memory and through files; the padding is rewritten as zero.
TEST(Bmp, KeepsEveryByteAroundThePixels) {
  struct Case {
    const char *name;
    std::uint32_t info_size;
    std::size_t pixel_offset;
    std::size_t trailer;
  };
  test::TempDir dir;
  for (const Case &c :
       {Case{"v4-header-108.bmp", 108, 122, 0}, Case{"v5-header-124.bmp", 124, 138, 0},
        Case{"v5-profile-embedded.bmp", 124, 138, 180}, Case{"v5-profile-linked.bmp", 124, 138, 29},
        Case{"gap-before-pixels.bmp", 40, 70, 0}, Case{"trailing-bytes.bmp", 40, 54, 8},
        Case{"nonzero-padding.bmp", 40, 54, 0}, Case{"last-row-unpadded.bmp", 40, 54, 0},
        Case{"one-pixel.bmp", 40, 54, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string path = test::SourcePath(std::string("tests/fixtures/valid/") + c.name);
    const Bytes file = test::ReadFile(path);
    EXPECT_EQ(file[14] | file[15] << 8, static_cast<int>(c.info_size));
    const HeaderCheck check = BmpValidateHeader(file, file.size());
    ASSERT_EQ(check.status, Status::Ok);
    auto image = BmpDecode(file);
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(image->header.size(), c.pixel_offset);
    EXPECT_EQ(image->trailer.size(), c.trailer);
    ExpectSameOutsidePadding(BmpEncode(image->header, image->pixels, image->trailer).value(), file,
                             check.layout);
    auto read = BMPReadPixels(path.c_str());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->header, image->header);
    EXPECT_EQ(read->trailer, image->trailer);
    EXPECT_EQ(Rgb(read.value()), Rgb(image.value()));
    ASSERT_EQ(BMPWritePixels(read.value(), (dir / "out.bmp").c_str()), Status::Ok);
    ExpectSameOutsidePadding(test::ReadFile(dir / "out.bmp"), file, check.layout);
  }
}

// A 124-byte header places its colour profile behind the pixels, at an offset
// counted from the start of the information header (file offset 14 + 112, its
// size at 14 + 116). Encryption and decryption leave the profile where the
// header says; decryption gives back the source byte for byte.
TEST(Bmp, ProfilesStayWhereTheHeaderPutsThem) {
  test::TempDir dir;
  for (const char *name : {"v5-profile-embedded.bmp", "v5-profile-linked.bmp"}) {
    SCOPED_TRACE(name);
    const std::string path = test::SourcePath(std::string("tests/fixtures/valid/") + name);
    const Bytes plain = test::ReadFile(path);
    const auto load = [](const Bytes &b, std::size_t at) {
      return std::size_t{b[at]} | std::size_t{b[at + 1]} << 8 | std::size_t{b[at + 2]} << 16 |
             std::size_t{b[at + 3]} << 24;
    };
    const std::size_t profile_at = 14 + load(plain, 14 + 112);
    const std::size_t profile_size = load(plain, 14 + 116);
    ASSERT_EQ(profile_at + profile_size, plain.size()) << "the profile ends the file";
    ASSERT_EQ(profile_at, BmpValidateHeader(plain, plain.size()).layout.pixel_end())
        << "the profile lies right behind the pixels";
    const std::string encrypted = dir / "enc.bmp";
    ASSERT_EQ(
        BMPEncryptFile(path.c_str(), encrypted.c_str(), test::TestKey(), FileOptions{}, nullptr),
        Status::Ok);
    const Bytes cipher = test::ReadFile(encrypted);
    ASSERT_EQ(cipher.size(), plain.size());
    EXPECT_EQ(load(cipher, 14 + 112), load(plain, 14 + 112));
    EXPECT_TRUE(std::equal(plain.begin() + static_cast<long>(profile_at), plain.end(),
                           cipher.begin() + static_cast<long>(profile_at)));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 138, cipher.begin())) << "header";
    EXPECT_FALSE(std::equal(plain.begin() + 138, plain.begin() + static_cast<long>(profile_at),
                            cipher.begin() + 138))
        << "pixels are encrypted";
    const std::string decrypted = dir / "dec.bmp";
    ASSERT_EQ(BMPDecryptFile(encrypted.c_str(), decrypted.c_str(), test::TestKey(), FileOptions{},
                             nullptr),
              Status::Ok);
    EXPECT_EQ(test::ReadFile(decrypted), plain);
  }
}

TEST(Bmp, PaddingContentDoesNotReachThePixels) {
  const Bytes file = test::ReadFile(test::SourcePath("tests/fixtures/valid/nonzero-padding.bmp"));
  Bytes zeroed = file;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t pad = 9; pad < 12; ++pad) {
      zeroed[54 + row * 12 + pad] = 0;
    }
  }
  EXPECT_EQ(Rgb(BmpDecode(file).value()), Rgb(BmpDecode(zeroed).value()));
}

struct Malformed {
  std::string file;
  std::string code;
  std::string fault;
  std::string reason;
};

std::vector<Malformed> ReadManifest() {
  std::ifstream in(test::SourcePath("tests/fixtures/malformed/MANIFEST"));
  std::vector<Malformed> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    Malformed m;
    words >> m.file >> m.code >> m.fault >> std::ws;
    std::getline(words, m.reason);
    cases.push_back(m);
  }
  return cases;
}

Status StatusNamed(const std::string &name) {
  return name == "TOO_LARGE" ? Status::TooLarge : Status::Format;
}

// Every malformed fixture is refused by the validator, from memory and from
// a file, with its own fault, code and reason in words; the reason names the
// path it is about, and no system call failed.
TEST(Bmp, RefusesEachMalformedFixture) {
  const auto cases = ReadManifest();
  ASSERT_GE(cases.size(), 27u);
  for (const Malformed &m : cases) {
    SCOPED_TRACE(m.file);
    const std::string path = test::SourcePath("tests/fixtures/malformed/" + m.file);
    const Bytes file = test::ReadFile(path);
    const HeaderCheck check = BmpValidateHeader(file, file.size());
    EXPECT_EQ(HeaderFaultName(check.fault), m.fault);
    EXPECT_EQ(check.status, StatusNamed(m.code));
    EXPECT_EQ(HeaderFaultReason(check), m.reason);
    const auto expect_failure = [&](const Failure &failure, const std::string &subject) {
      EXPECT_EQ(failure.status, StatusNamed(m.code));
      EXPECT_EQ(failure.subject, subject);
      EXPECT_EQ(failure.reason, m.reason);
      EXPECT_EQ(failure.system_error, 0);
    };
    Failure from_memory, from_file, from_size;
    EXPECT_EQ(BmpDecode(file, &from_memory).status(), StatusNamed(m.code));
    expect_failure(from_memory, "");
    EXPECT_EQ(BMPReadPixels(path.c_str(), &from_file).status(), StatusNamed(m.code));
    expect_failure(from_file, path);
    EXPECT_EQ(BMPReadSize(path.c_str(), &from_size).status(), StatusNamed(m.code));
    expect_failure(from_size, path);
  }
}

// A source that cannot be opened says so, with the system's reason.
TEST(Bmp, SourceThatCannotBeOpened) {
  test::TempDir dir;
  const std::string missing = dir / "missing.bmp";
  for (const std::string &path : {missing, dir.path().string(), std::string()}) {
    SCOPED_TRACE(path);
    Failure failure;
    EXPECT_EQ(BMPReadPixels(path.c_str(), &failure).status(), Status::Source);
    EXPECT_EQ(failure.status, Status::Source);
    EXPECT_EQ(failure.subject, path);
    EXPECT_EQ(failure.reason, "cannot open the source");
  }
  Failure failure;
  EXPECT_EQ(BMPReadSize(missing.c_str(), &failure).status(), Status::Source);
  EXPECT_EQ(failure.system_error, ENOENT);
}

// A source cut short after its header was checked says so when it is read.
TEST(Bmp, SourceThatChangesWhileItIsReadFails) {
  test::Rng rng(8);
  test::TempDir dir;
  const Bytes small = test::MakeBmp(test::RandomPixels(rng, 4, 4));
  Bytes large = small; // with a trailer that stays in the file until written
  large.resize(small.size() + (std::size_t{3} << 20), 0x5a);
  // Each change is one that can be seen: a different size.
  struct Case {
    const char *name;
    const Bytes &bytes;
    std::uintmax_t new_size;
    bool after_read; // changed between reading the pixels and writing
    Status expected;
  };
  const std::vector<Case> cases = {
      {"shrinks", small, 54 + 12, false, Status::Format},
      {"grows", small, small.size() + 100, false, Status::Source},
      {"grows before its trailer is copied", large, large.size() + 100, true, Status::Source},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir / "changes.bmp";
    const std::string destination = dir / "out.bmp";
    std::filesystem::remove(destination);
    test::WriteFile(source, c.bytes);
    auto opened = BmpSource::Open(source.c_str());
    ASSERT_TRUE(opened.ok());
    if (!c.after_read) {
      std::filesystem::resize_file(source, c.new_size);
    }
    Failure failure;
    auto image = std::move(opened).value().Read(&failure);
    if (c.after_read) {
      ASSERT_TRUE(image.ok());
      std::filesystem::resize_file(source, c.new_size);
      EXPECT_EQ(BMPWritePixels(image.value(), destination.c_str(), {}, &failure), c.expected);
      EXPECT_FALSE(std::filesystem::exists(destination)) << "nothing is written";
    } else {
      EXPECT_EQ(image.status(), c.expected);
    }
    EXPECT_EQ(failure.subject, source);
    EXPECT_EQ(failure.reason, "changed while it was read");
    EXPECT_EQ(failure.system_error, 0);
  }
}

// A destination that cannot be written says so, with the system's reason.
TEST(Bmp, DestinationThatCannotBeWritten) {
  test::Rng rng(7);
  test::TempDir dir;
  const PixelBuffer pixels = test::RandomPixels(rng, 2, 2);
  const std::string destination = dir / "no-such-folder/out.bmp";
  Failure failure;
  EXPECT_EQ(BMPWritePixels(BmpMakeHeader(2, 2), destination.c_str(), pixels, {}, &failure),
            Status::Destination);
  EXPECT_EQ(failure.status, Status::Destination);
  EXPECT_EQ(failure.subject, destination);
  EXPECT_EQ(failure.reason, "cannot write the destination");
  EXPECT_EQ(failure.system_error, ENOENT);
}

// A header that does not describe the pixels is refused before anything is written.
TEST(Bmp, WriterChecksTheHeaderAgainstThePixels) {
  test::Rng rng(5);
  test::TempDir dir;
  const PixelBuffer pixels = test::RandomPixels(rng, 4, 4);
  const auto header = BmpMakeHeader(4, 5);
  EXPECT_EQ(BMPWritePixels(header, (dir / "out.bmp").c_str(), pixels), Status::Argument);
  EXPECT_TRUE(dir.Entries().empty());
}

} // namespace
} // namespace vantorell
