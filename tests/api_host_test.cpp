// What the API gives hosts besides images and keys: whole-file writes that
// replace atomically, and file names quoted as the reasons quote them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

TEST(ApiWriteFile, ReplacesTheFileWholeAndLeavesNothingBesideIt) {
  TempDir dir;
  const std::string path = dir / "report.svg";
  WriteFile(path, {'o', 'l', 'd'});
  const std::string text = "<svg/>";
  ASSERT_EQ(vantorell_write_file(path.c_str(), text.data(), text.size(), nullptr), VANTORELL_OK)
      << vantorell_last_error();
  EXPECT_EQ(ReadFile(path), Bytes(text.begin(), text.end()));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"report.svg"});
  // Nothing to write is an empty file.
  ASSERT_EQ(vantorell_write_file(path.c_str(), nullptr, 0, nullptr), VANTORELL_OK);
  EXPECT_TRUE(ReadFile(path).empty());
}

TEST(ApiWriteFile, AMissingFolderIsADestinationFailureWithItsErrno) {
  TempDir dir;
  const std::string path = dir / "missing/report.svg";
  errno = 0;
  EXPECT_EQ(vantorell_write_file(path.c_str(), "x", 1, nullptr), VANTORELL_E_DESTINATION);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(std::string(vantorell_last_error()),
            path + ": cannot write the destination: " + std::strerror(ENOENT));
  EXPECT_EQ(vantorell_write_file(nullptr, "x", 1, nullptr), VANTORELL_E_ARGUMENT);
  EXPECT_EQ(vantorell_write_file(path.c_str(), nullptr, 1, nullptr), VANTORELL_E_ARGUMENT);
}

TEST(ApiQuoteName, QuotesWhatCouldForgeALineAndKeepsTheLastError) {
  vantorell_key key{};
  ASSERT_EQ(vantorell_key_parse("0x", 2, &key), VANTORELL_E_KEY);
  const std::string reason = vantorell_last_error();
  EXPECT_STREQ(vantorell_quote_name("plain.bmp", 9), "plain.bmp");
  const std::string odd = vantorell_quote_name("a\nb", 3);
  EXPECT_EQ(odd.find('\n'), std::string::npos);
  EXPECT_NE(odd, "a\nb");
  const std::string bytes = vantorell_quote_name("x\xfe.bmp", 6);
  EXPECT_EQ(bytes.find('\xfe'), std::string::npos); // always valid UTF-8
  EXPECT_EQ(vantorell_last_error(), reason);
}

} // namespace
} // namespace vantorell::test
