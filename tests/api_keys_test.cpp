// The API's keys: the parser's specific reasons, the one generator and the
// one saver (folders, an existing key, a link, a folder in the way), and the
// default key file's path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "support.hpp"
#include "vantorell/api.h"

namespace vantorell::test {
namespace {

namespace fs = std::filesystem;

// Drives the API's key calls and checks the status, the wording of the reason, errno and the bytes
// and modes left on disk. The tests that write keys each work in a temporary folder of their own.
// errno is set to 0 before each call whose errno is checked, so a value left by an earlier call
// cannot pass for the expected one. The last test also changes the process environment and
// restores it at its end.
TEST(ApiKeyParse, GivesTheSpecificReasonOfEachFault) {
  // The byte-order mark has a literal of its own because a hex escape takes in every hex digit
  // that follows, and the key begins with 9e.
  const struct {
    const char *text;
    const char *reason;
  } cases[] = {
      {"0x9e3779b9:0a1b2c", "the key text begins with '0x': write the key's hex digits without it"},
      {"0X9e3779b9:0a1b2c", "the key text begins with '0x': write the key's hex digits without it"},
      {"\xEF\xBB\xBF"
       "9e3779b9:0a1b2c",
       "the key text begins with a UTF-8 byte-order mark: save it as plain text, or run "
       "'vantorell keygen --force'"},
      {"9e3779b9:0a1b2c\n9e3779b9:0a1b2c\n",
       "the key text has more than one line: a key file holds one line only"},
      {"9e3779b:0a1b2c", "the key text has too few hex digits: a key is 8 hex digits, ':', 6 hex "
                         "digits"},
      {"9e3779b9:0a1b2", "the key text has too few hex digits: a key is 8 hex digits, ':', 6 hex "
                         "digits"},
      {"00000000:0a1b2c", "the key text has a zero seed; run 'vantorell keygen --force' for a new "
                          "key"},
      {"9e3779bg:0a1b2c", "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)"},
      {"9e3779b9-0a1b2c", "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)"},
      {"", "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    vantorell_key key{};
    EXPECT_EQ(vantorell_key_parse(c.text, std::string(c.text).size(), &key), VANTORELL_E_KEY);
    EXPECT_STREQ(vantorell_last_error(), c.reason);
  }
  // Either case of digits, and a line end, are a key; the reason is cleared.
  vantorell_key key{};
  // The length of 17 is 8 + 1 + 6 = 15 key characters plus the carriage return and line feed.
  ASSERT_EQ(vantorell_key_parse("9E3779B9:0A1B2C\r\n", 17, &key), VANTORELL_OK);
  EXPECT_EQ(key.seed, 0x9e3779b9u);
  EXPECT_EQ(key.chain[0], 0x0a);
  EXPECT_EQ(key.chain[2], 0x2c);
  EXPECT_STREQ(vantorell_last_error(), "");
}

TEST(ApiKeyGenerate, GivesValidKeysWhoseLineParsesBack) {
  for (int i = 0; i < 64; ++i) {
    vantorell_key key{};
    ASSERT_EQ(vantorell_key_generate(&key), VANTORELL_OK);
    EXPECT_NE(key.seed, 0u);
    // Room for the 15 characters of a key and the terminator that printing the line needs; the
    // parser is given the 15 alone.
    char line[16];
    ASSERT_EQ(vantorell_key_format(&key, line), VANTORELL_OK);
    vantorell_key parsed{};
    ASSERT_EQ(vantorell_key_parse(line, 15, &parsed), VANTORELL_OK) << line;
    EXPECT_EQ(parsed.seed, key.seed);
  }
}

constexpr vantorell_key kKey{0x9e3779b9u, {0x0a, 0x1b, 0x2c}};

std::string Text(const std::string &path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(ApiKeyWrite, MakesItsFoldersAndAPrivateFileAndReplacesOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "a/b/key";
  // Without the flag a missing folder is the system's fault.
  errno = 0;
  EXPECT_EQ(vantorell_key_write(&kKey, path.c_str(), 0), VANTORELL_E_DESTINATION);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(vantorell_key_write(&kKey, path.c_str(), VANTORELL_KEY_MAKE_FOLDERS), VANTORELL_OK)
      << vantorell_last_error();
  EXPECT_EQ(Text(path), "9e3779b9:0a1b2c\n");
  struct stat st {};
  // Masking with 0777 drops the file type, leaving the permissions: the key is for its owner
  // alone, and so is the folder made for it.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Small values show the zero padding: seed 1 and chain 2, 3, 4 must be written as
  // 00000001:020304.
  const vantorell_key other{1, {2, 3, 4}};
  errno = 0;
  EXPECT_EQ(vantorell_key_write(&other, path.c_str(), 0), VANTORELL_E_DESTINATION);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(std::string(vantorell_last_error()).rfind(path + ": a key already exists", 0), 0u)
      << vantorell_last_error();
  // The refused write must leave the earlier key whole.
  EXPECT_EQ(Text(path), "9e3779b9:0a1b2c\n");
  ASSERT_EQ(vantorell_key_write(&other, path.c_str(), VANTORELL_KEY_REPLACE), VANTORELL_OK);
  EXPECT_EQ(Text(path), "00000001:020304\n");
  // The top folder holds just the one made for the key, so no temporary was left there.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a"});
  // A default-constructed directory_iterator is the end iterator, so being unequal to it means
  // that the folder is not empty.
  EXPECT_EQ(fs::directory_iterator(dir / "a/b") == fs::directory_iterator(), false);
}

TEST(ApiKeyWrite, NeverWritesThroughALinkAndRefusesAFolder) {
  TempDir dir;
  WriteFile(dir / "target", {'t'});
  // The link's target is relative and so resolves beside the link. Writing through it would
  // overwrite the file that holds "t".
  fs::create_symlink("target", dir / "link");
  errno = 0;
  EXPECT_EQ(vantorell_key_write(&kKey, (dir / "link").c_str(), 0), VANTORELL_E_DESTINATION);
  // A link is told apart from an ordinary existing key, which gives EEXIST.
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(std::string(vantorell_last_error()).find("is a symbolic link"), std::string::npos);
  // Replacing replaces the link itself; its target is left as it was.
  ASSERT_EQ(vantorell_key_write(&kKey, (dir / "link").c_str(), VANTORELL_KEY_REPLACE),
            VANTORELL_OK);
  // is_symlink() looks at the entry itself and does not follow it, so this shows that a regular
  // file took the link's place.
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(Text(dir / "target"), "t");

  fs::create_directory(dir / "folder");
  // The same folder with and without a trailing slash: both spellings must give the folder's own
  // reason, and asking to replace does not get past it.
  for (const std::string &path : {dir / "folder", dir / "folder/"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(vantorell_key_write(&kKey, path.c_str(), VANTORELL_KEY_REPLACE),
              VANTORELL_E_DESTINATION);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_NE(std::string(vantorell_last_error()).find("is a folder: name the key file inside it"),
              std::string::npos);
  }
  // A flags value of 8 is an argument fault, although the path itself could be written.
  EXPECT_EQ(vantorell_key_write(&kKey, (dir / "x").c_str(), 8u), VANTORELL_E_ARGUMENT);
}

TEST(ApiKeyWrite, NullMeansTheDefaultKeyFileWhichKeyFileNames) {
  TempDir dir;
  // The conf folder does not exist yet, so the write below has to make it.
  const std::string path = dir / "conf/key";
  ASSERT_EQ(setenv("VANTORELL_KEY_FILE", path.c_str(), 1), 0);
  ASSERT_NE(vantorell_key_file(), nullptr);
  EXPECT_EQ(std::string(vantorell_key_file()), path);
  EXPECT_EQ(vantorell_key_write(&kKey, nullptr, VANTORELL_KEY_MAKE_FOLDERS), VANTORELL_OK)
      << vantorell_last_error();
  vantorell_key loaded{};
  // Reading with a null path goes to the same default file, so the seed that comes back shows that
  // both calls resolved it alike.
  EXPECT_EQ(vantorell_key_read(nullptr, 0, &loaded), VANTORELL_OK);
  EXPECT_EQ(loaded.seed, kKey.seed);
  // vantorell_key_save keeps NULL a fault.
  EXPECT_EQ(vantorell_key_save(&kKey, nullptr), VANTORELL_E_ARGUMENT);
  // The variable belongs to the whole process; left set, it would point later tests at a folder
  // that is gone.
  unsetenv("VANTORELL_KEY_FILE");
}

} // namespace
} // namespace vantorell::test
