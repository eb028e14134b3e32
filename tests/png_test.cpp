// PNG files: what is read, what is refused and why, what
// is written back, and that the cipher sees the same pixels as for a BMP.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "image/bmp.hpp"
#include "image/png_codec.hpp"
#include "support.hpp"

namespace vantorell::test {
namespace {

// The defaults: 16-bit and alpha refused.
Result<Picture> Decode(std::span<const std::uint8_t> bytes, Failure *failure) {
  return PngDecode(bytes, PictureOptions{}, failure);
}

// Takes over the pixels and the raw chunk bytes that PngEncode is to write back; by default there
// are none.
Picture PngPicture(PixelBuffer pixels, Bytes chunks = {}) {
  return Picture{ImageKind::Png, std::move(pixels), {}, std::move(chunks)};
}

bool PngSignature(std::span<const std::uint8_t> bytes) {
  return SniffImage(bytes) == ImageKind::Png;
}

const std::string kFixtures = "tests/fixtures/png/";

Bytes Fixture(const std::string &name) {
  return ReadFile(SourcePath(kFixtures + name));
}

// A fixture with no .kept file is one whose decoding must keep no chunks, so absence reads as
// empty.
Bytes FixtureOrEmpty(const std::string &name) {
  return std::filesystem::exists(SourcePath(kFixtures + name)) ? Fixture(name) : Bytes{};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The chunk types of a PNG file in order, read by hand.
std::vector<std::string> ChunkTypes(const Bytes &png) {
  std::vector<std::string> types;
  // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
  // data and a 4-byte CRC, so it takes length + 12 bytes: IHDR at 8 with 13 data bytes puts the
  // next chunk at 33. The bound keeps the length and type reads inside the file.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    // The length is big-endian. The bytes are widened before the shift, since a byte of 128 or
    // more shifted by 24 would not fit in an int.
    const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                               std::size_t{png[at + 2]} << 8 | png[at + 3];
    types.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    at += length + 12;
  }
  return types;
}

// A skip in SetUp also keeps the test body from running, so tests on this fixture need no check of
// their own.
class Png : public ::testing::Test {
protected:
  void SetUp() override {
    if (!PngSupported()) {
      GTEST_SKIP() << "this build has no PNG";
    }
  }
};

// A plain TEST, because the Png fixture would skip exactly the builds that this one is for.
TEST(PngBuild, WithoutLibspngEveryPngIsRefusedWithTheReason) {
  if (PngSupported()) {
    GTEST_SKIP() << "this build has PNG";
  }
  Failure failure;
  EXPECT_EQ(Decode(Fixture("rgb-8.png"), &failure).status(), Status::Format);
  EXPECT_EQ(failure.reason, "PNG is not supported in this build");
  // Recognising the signature does not depend on the decoder, so it works in such a build too.
  EXPECT_TRUE(PngSignature(Fixture("rgb-8.png")));
}

TEST(PngSignature, RecognisesThePngSignatureOnly) {
  EXPECT_TRUE(PngSignature(Fixture("rgb-1x1.png")));
  EXPECT_FALSE(PngSignature(Fixture("not-png.png")));
  const Bytes png = Fixture("rgb-1x1.png");
  // Seven of the eight signature bytes are not enough.
  EXPECT_FALSE(PngSignature(std::span(png).first(7)));
}

// Every fixture with what reading it gives: its pixels and kept chunks, or
// the status and the beginning of the reason.
TEST_F(Png, EveryFixtureGivesWhatItsManifestSays) {
  std::ifstream manifest(SourcePath(kFixtures + "MANIFEST"));
  ASSERT_TRUE(manifest);
  std::string line;
  int cases = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // A line holds the file name and the result, then width and height for "ok", or the beginning
    // of the reason for a refusal.
    std::istringstream fields(line);
    std::string name, result;
    fields >> name >> result;
    SCOPED_TRACE(name);
    ++cases;
    Failure failure;
    auto image = Decode(Fixture(name), &failure);
    if (result == "ok") {
      std::uint32_t width = 0, height = 0;
      fields >> width >> height;
      ASSERT_TRUE(image.ok()) << failure.reason;
      EXPECT_EQ(image->pixels.width(), width);
      EXPECT_EQ(image->pixels.height(), height);
      // Drops ".png", so "rgb-8.png" is compared with "rgb-8.rgb" and, if it exists, "rgb-8.kept".
      const std::string stem = name.substr(0, name.size() - 4);
      EXPECT_EQ(ToBytes(image->pixels), Fixture(stem + ".rgb"));
      EXPECT_EQ(image->png_chunks, FixtureOrEmpty(stem + ".kept"));
      continue;
    }
    std::string reason;
    // The reason contains spaces, so the rest of the line is taken after the blanks before it.
    std::getline(fields >> std::ws, reason);
    ASSERT_FALSE(image.ok());
    // Any result word other than "ok" and "too-large" stands for a format refusal.
    EXPECT_EQ(image.status(), result == "too-large" ? Status::TooLarge : Status::Format);
    EXPECT_EQ(failure.status, image.status());
    EXPECT_EQ(failure.reason.substr(0, reason.size()), reason) << failure.reason;
  }
  // A manifest that is empty or cut short would otherwise pass without testing anything.
  EXPECT_GE(cases, 30);
}

// Read from a file as it is decoded, every fixture gives what it gives from
// memory: the same pixels and chunks, or the same refusal.
TEST_F(Png, AFileReadAsItIsDecodedGivesWhatItsBytesGive) {
  // Goes through the folder rather than the manifest, so a fixture that is not listed there is
  // compared too.
  for (const auto &entry : std::filesystem::directory_iterator(SourcePath(kFixtures))) {
    if (entry.path().extension() != ".png") {
      continue;
    }
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    Failure from_memory;
    auto expected = Decode(Fixture(name), &from_memory);
    auto opened = platform::OpenSource(entry.path().c_str());
    ASSERT_TRUE(opened.ok());
    Failure from_file;
    auto got = PngDecodeFile(opened->file, opened->size, PictureOptions{}, &from_file);
    // The statuses must agree before the results are used: after this, expected.ok() also tells
    // that got holds a picture.
    ASSERT_EQ(got.status(), expected.status()) << from_file.reason;
    if (expected.ok()) {
      EXPECT_EQ(ToBytes(got->pixels), ToBytes(expected->pixels));
      EXPECT_EQ(got->png_chunks, expected->png_chunks);
    } else {
      EXPECT_EQ(from_file.reason, from_memory.reason);
    }
  }
}

// The sizes cover single pixels, single rows and single columns as well as odd widths. The fixed
// seed gives the same pixels on each run.
TEST_F(Png, EncodedPixelsDecodeToThemselves) {
  Rng rng(7);
  for (const auto &[width, height] : {std::pair{1u, 1u},
                                      {1u, 9u},
                                      {9u, 1u},
                                      {3u, 2u},
                                      {5u, 5u},
                                      {17u, 3u},
                                      {255u, 4u},
                                      {301u, 77u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    Picture image = PngPicture(RandomPixels(rng, width, height));
    Failure failure;
    auto encoded = PngEncode(image, &failure);
    ASSERT_TRUE(encoded.ok()) << failure.reason;
    EXPECT_EQ(ChunkTypes(encoded.value()).front(), "IHDR");
    auto decoded = Decode(encoded.value(), &failure);
    ASSERT_TRUE(decoded.ok()) << failure.reason;
    EXPECT_EQ(decoded->pixels.width(), width);
    EXPECT_EQ(decoded->pixels.height(), height);
    EXPECT_EQ(ToBytes(decoded->pixels), ToBytes(image.pixels));
    // No chunks went in, so the encoder must not add any that the decoder would keep.
    EXPECT_TRUE(decoded->png_chunks.empty());
  }
}

// The colour and size chunks come out byte for byte, after IHDR; text and
// time are dropped.
TEST_F(Png, KeptChunksAreWrittenBackAndTextIsDropped) {
  for (const char *name : {"rgb-colour-chunks", "rgb-icc"}) {
    SCOPED_TRACE(name);
    auto image = Decode(Fixture(std::string(name) + ".png"), nullptr);
    ASSERT_TRUE(image.ok());
    // An empty run would be found at offset 0 by the search below.
    ASSERT_FALSE(image->png_chunks.empty());
    auto encoded = PngEncode(image.value(), nullptr);
    ASSERT_TRUE(encoded.ok());
    const Bytes &bytes = encoded.value();
    const auto kept =
        std::search(bytes.begin(), bytes.end(), image->png_chunks.begin(), image->png_chunks.end());
    // 33 is the 8-byte signature plus the 25 bytes of IHDR (4 length, 4 type, 13 data, 4 CRC). If
    // the kept bytes are not found as one run, the search returns the end and the offset is the
    // file size.
    EXPECT_EQ(kept - bytes.begin(), 33); // right after the signature and IHDR
    for (const std::string &type : ChunkTypes(bytes)) {
      EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND" || type == "gAMA" ||
                  type == "cHRM" || type == "sRGB" || type == "pHYs" || type == "iCCP")
          << type;
    }
    auto again = Decode(bytes, nullptr);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->png_chunks, image->png_chunks);
    EXPECT_EQ(ToBytes(again->pixels), ToBytes(image->pixels));
  }
}

TEST_F(Png, KeptChunksThatAreNotWholeChunksAreRefused) {
  Rng rng(3);
  const Bytes gama = Fixture("rgb-colour-chunks.kept");
  // Three ways to be incomplete: too few bytes for a chunk header, a last CRC byte cut off, and
  // whole chunks followed by one that announces 9 data bytes but has 1.
  for (const Bytes &bad : {Bytes{1, 2, 3}, Bytes(gama.begin(), gama.end() - 1),
                           Concat({gama, Bytes{0, 0, 0, 9, 'g', 'A', 'M', 'A', 0}})}) {
    Failure failure;
    Picture image = PngPicture(RandomPixels(rng, 2, 2), bad);
    // The chunks come from the caller, so the status is Argument and not Format.
    EXPECT_EQ(PngEncode(image, &failure).status(), Status::Argument);
    EXPECT_EQ(failure.status, Status::Argument);
  }
}

// The cipher works on the pixel buffer, so a PNG and a BMP of one picture give
// the same cipher pixels, and the PNG of those decrypts to the picture.
TEST_F(Png, CipherPixelsOfAPngEqualThoseOfTheSameImageAsBmp) {
  auto bmp = BMPReadPixels(SourcePath("examples/sample.bmp").c_str());
  ASSERT_TRUE(bmp.ok());
  auto png = Decode(Fixture("sample.png"), nullptr);
  ASSERT_TRUE(png.ok());
  // Equal pixels before encryption are the precondition; without them the comparison of the
  // ciphers would say nothing.
  ASSERT_EQ(ToBytes(png->pixels), ToBytes(bmp->pixels));

  PixelEncrypt(bmp->pixels, TestKey());
  PixelEncrypt(png->pixels, TestKey());
  EXPECT_EQ(ToBytes(png->pixels), ToBytes(bmp->pixels));

  // The encrypted pixels go through a PNG encode and decode before decryption, so a single changed
  // byte on the way would show.
  auto encoded = PngEncode(png.value(), nullptr);
  ASSERT_TRUE(encoded.ok());
  auto cipher = Decode(encoded.value(), nullptr);
  ASSERT_TRUE(cipher.ok());
  PixelDecrypt(cipher->pixels, TestKey());
  // Encryption changed bmp->pixels in place, so the original has to be read from the file again.
  auto original = BMPReadPixels(SourcePath("examples/sample.bmp").c_str());
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(ToBytes(cipher->pixels), ToBytes(original->pixels));
}

} // namespace
} // namespace vantorell::test
