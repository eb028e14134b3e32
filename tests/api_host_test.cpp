// What the API gives hosts besides images and keys: whole-file writes that
// replace atomically, file names quoted as the reasons quote them, the
// formats of this build, and the sweep of temporaries that ended runs left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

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

TEST(ApiFormatSupported, SaysWhatThisBuildHasAndKeepsTheLastError) {
  vantorell_key key{};
  ASSERT_EQ(vantorell_key_parse("0x", 2, &key), VANTORELL_E_KEY);
  const std::string reason = vantorell_last_error();
  struct Case {
    std::uint32_t format;
    std::int32_t expected;
  };
  const Case cases[] = {
      {VANTORELL_FORMAT_BMP, 1},
      {VANTORELL_FORMAT_PNG, VANTORELL_TEST_PNG},
      {VANTORELL_FORMAT_JPEG, VANTORELL_TEST_JPEG},
      {VANTORELL_FORMAT_AUTO, 0}, // no format at all
      {4, 0},
      {0xffffffffu, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vantorell_format_supported(c.format), c.expected) << "format " << c.format;
  }
  EXPECT_EQ(vantorell_last_error(), reason);
}

#if !defined(_WIN32)
// The name a run of this host, in this boot, gives its temporaries; empty
// without a boot id, when no name is taken for stale.
std::string TemporaryName(long pid) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::strcpy(host, "localhost");
  }
  std::string place;
  for (const char *c = host; *c != '\0' && place.size() < 64; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                       (*c >= '0' && *c <= '9') || *c == '.' || *c == '-';
    place += plain ? *c : '_';
  }
  std::ifstream id("/proc/sys/kernel/random/boot_id");
  std::string boot;
  for (char c = 0; id.get(c);) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      boot += c;
    }
  }
  if (boot.empty()) {
    return "";
  }
  return ".vantorell-" + place + "-" + boot + "-" + std::to_string(pid) + "-0123456789abcdef.tmp";
}

// A process id that no process has now: a child's, once it has been reaped.
long GonePid() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return static_cast<long>(child);
}

TEST(ApiStaleTemporaries, RemovesOnlyWhatEndedRunsOfThisHostLeft) {
  TempDir dir;
  const std::string gone = TemporaryName(GonePid());
  if (gone.empty()) {
    GTEST_SKIP() << "no boot id to name temporaries by";
  }
  const std::string live = TemporaryName(static_cast<long>(::getpid()));
  const std::string elsewhere =
      ".vantorell-elsewhere-0-" + std::to_string(GonePid()) + "-0123456789abcdef.tmp";
  for (const std::string &name : {gone, live, elsewhere, std::string("photo.bmp")}) {
    WriteFile(dir / name, {'x'});
  }
  EXPECT_EQ(vantorell_remove_stale_temporaries(dir.path().c_str()), 1u);
  std::vector<std::string> left = dir.Entries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept{live, elsewhere, "photo.bmp"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  // Nothing more to remove, and a folder that cannot be read has nothing.
  EXPECT_EQ(vantorell_remove_stale_temporaries(dir.path().c_str()), 0u);
  EXPECT_EQ(vantorell_remove_stale_temporaries((dir / "missing").c_str()), 0u);
  EXPECT_EQ(vantorell_remove_stale_temporaries(nullptr), 0u);
}
#endif

TEST(ApiReserveMemory, TakesAnySizeWithoutHarm) {
  // A block larger than any file call takes is left alone; the calls after
  // it still work.
  for (const std::uint64_t bytes :
       {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{5} << 20, ~std::uint64_t{0}}) {
    vantorell_reserve_memory(bytes);
  }
  EXPECT_GE(vantorell_default_threads(), 1u);
}

} // namespace
} // namespace vantorell::test
