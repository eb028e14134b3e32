#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/file_ops.hpp"
#include "reference_cipher.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using test::Bytes;

class FileOps : public testing::Test {
protected:
  test::TempDir dir;
  std::string key_path = test::WriteKeyFile(dir, test::TestKey());
  test::KeyEnvironment env{key_path};

  std::string Put(const std::string &name, const Bytes &bytes) {
    const std::string path = dir / name;
    test::WriteFile(path, bytes);
    return path;
  }
};

// Shapes that exercise every padding, one pixel, and three shapes of one count.
TEST_F(FileOps, RoundTripsAcrossShapes) {
  test::Rng rng(9);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes = {{1, 1}, {4, 6}, {6, 4}, {24, 1}};
  for (std::uint32_t w = 1; w <= 8; ++w) {
    shapes.emplace_back(w, 3);
  }
  for (const auto &[w, h] : shapes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const PixelBuffer pixels = test::RandomPixels(rng, w, h);
    const Bytes plain = test::MakeBmp(pixels);
    const std::string source = Put("plain.bmp", plain);
    ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "enc.bmp").c_str()), Status::Ok);
    const Bytes encrypted = test::ReadFile(dir / "enc.bmp");
    ASSERT_EQ(encrypted.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 54, encrypted.begin())) << "header";
    // The pixel bytes are the table form's cipher pixels.
    const Bytes expected = reference::Encrypt(test::ToBytes(pixels), test::TestKey());
    const PixelBuffer expected_pixels = test::PixelsFrom(w, h, expected);
    EXPECT_EQ(encrypted, test::MakeBmp(expected_pixels));
    ASSERT_EQ(BMPDecryptFile((dir / "enc.bmp").c_str(), (dir / "dec.bmp").c_str()), Status::Ok);
    EXPECT_EQ(test::ReadFile(dir / "dec.bmp"), plain);
  }
}

TEST_F(FileOps, LongHeadersRoundTripByteForByte) {
  for (const char *name : {"v4-header-108.bmp", "v5-header-124.bmp"}) {
    SCOPED_TRACE(name);
    const std::string source = test::SourcePath(std::string("tests/fixtures/valid/") + name);
    const Bytes plain = test::ReadFile(source);
    ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "enc.bmp").c_str()), Status::Ok);
    const Bytes encrypted = test::ReadFile(dir / "enc.bmp");
    const std::size_t offset = plain[10];
    EXPECT_TRUE(
        std::equal(plain.begin(), plain.begin() + static_cast<long>(offset), encrypted.begin()));
    EXPECT_NE(encrypted, plain);
    ASSERT_EQ(BMPDecryptFile((dir / "enc.bmp").c_str(), (dir / "dec.bmp").c_str()), Status::Ok);
    EXPECT_EQ(test::ReadFile(dir / "dec.bmp"), plain);
  }
}

TEST_F(FileOps, IsDeterministicAndWorksInPlace) {
  test::Rng rng(10);
  const Bytes plain = test::MakeBmp(test::RandomPixels(rng, 13, 7));
  const std::string source = Put("a.bmp", plain);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "x.bmp").c_str()), Status::Ok);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "y.bmp").c_str()), Status::Ok);
  EXPECT_EQ(test::ReadFile(dir / "x.bmp"), test::ReadFile(dir / "y.bmp"));
  // The longest file name a folder allows still takes a temporary beside it.
  const std::string longest = dir / std::string(255, 'n');
  ASSERT_EQ(BMPEncryptFile(source.c_str(), longest.c_str()), Status::Ok);
  EXPECT_EQ(test::ReadFile(longest), test::ReadFile(dir / "x.bmp"));
  ASSERT_EQ(BMPEncryptFile(source.c_str(), source.c_str()), Status::Ok);
  EXPECT_EQ(test::ReadFile(source), test::ReadFile(dir / "x.bmp"));
  ASSERT_EQ(BMPDecryptFile(source.c_str(), source.c_str()), Status::Ok);
  EXPECT_EQ(test::ReadFile(source), plain);
  // Any BMP can be "decrypted": there is no authentication.
  ASSERT_EQ(BMPDecryptFile((dir / "x.bmp").c_str(), (dir / "z.bmp").c_str(), CipherKey{5, {}}),
            Status::Ok);
  EXPECT_EQ(test::ReadFile(dir / "z.bmp").size(), plain.size());
}

// Failures give their code, write nothing, and leave an existing destination.
TEST_F(FileOps, FailuresLeaveTheDestinationAlone) {
  test::Rng rng(12);
  const std::string good = Put("good.bmp", test::MakeBmp(test::RandomPixels(rng, 5, 5)));
  const std::string tiny_huge = test::SourcePath("tests/fixtures/malformed/claims-2^30-pixels.bmp");
  const std::string truncated = test::SourcePath("tests/fixtures/malformed/truncated-rows.bmp");
  const Bytes previous = {'o', 'l', 'd'};
  struct Case {
    std::string source;
    std::string destination;
    Status expected;
  };
  const std::string dest = dir / "dest.bmp";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {dir / "missing.bmp", dest, Status::Source},
      {dir.path().string(), dest, Status::Source},
      {"", dest, Status::Source},
      {truncated, dest, Status::Format},
      {tiny_huge, dest, Status::TooLarge},
      {good, dir / "no-such-folder/out.bmp", Status::Destination},
      {good, "", Status::Destination},
      {good, dir.path().string(), Status::Destination},
      {good, fifo, Status::Destination},
      {fifo, dest, Status::Source},
      {good, "/dev/null", Status::Destination},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    test::WriteFile(dest, previous);
    const auto before = dir.Entries();
    EXPECT_EQ(BMPEncryptFile(c.source.c_str(), c.destination.c_str()), c.expected);
    EXPECT_EQ(test::ReadFile(dest), previous);
    EXPECT_EQ(dir.Entries(), before) << "no temporary file is left";
  }
}

TEST_F(FileOps, KeyIsCheckedFirst) {
  ::chmod(key_path.c_str(), 0644);
  EXPECT_EQ(BMPEncryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str()), Status::Key);
  ::unlink(key_path.c_str());
  EXPECT_EQ(BMPDecryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str()), Status::Key);
}

TEST_F(FileOps, ModesAndSymlinks) {
  test::Rng rng(13);
  const std::string source = Put("a.bmp", test::MakeBmp(test::RandomPixels(rng, 3, 3)));
  const mode_t old_mask = ::umask(027);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "new.bmp").c_str()), Status::Ok);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "0666 less the umask";

  const std::string existing = Put("existing.bmp", {'x'});
  ::chmod(existing.c_str(), 0604);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), existing.c_str()), Status::Ok);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "an existing destination keeps its mode";

  ASSERT_EQ(::symlink("existing.bmp", (dir / "link.bmp").c_str()), 0);
  ASSERT_EQ(BMPDecryptFile(existing.c_str(), (dir / "link.bmp").c_str()), Status::Ok);
  ASSERT_EQ(::lstat((dir / "link.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(test::ReadFile(existing), test::ReadFile(source)) << "its target was replaced";
}

} // namespace
} // namespace vantorell
