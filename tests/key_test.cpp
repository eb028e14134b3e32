/*
 * Checks how key text is parsed and formatted, in what order the default key file path is looked
 * up, and which files the loader refuses. The parse test works on strings alone, while the lookup
 * test changes the process environment through a guard object that puts the old values back. The
 * file tests build real files in a temporary directory, set their mode bits, and compare the
 * status, the full reason and the system error of each refusal.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/key.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

TEST(KeyParse, AcceptsOnlyTheOneLineForm) {
  const auto key = KeyParse("9e3779b9:0a1b2c\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keystream_seed, 0x9e3779b9u);
  EXPECT_EQ(key->initial_chain, (std::array<std::uint8_t, 3>{0x0a, 0x1b, 0x2c}));
  // Upper-case digits are accepted, and so is a missing line end.
  EXPECT_TRUE(KeyParse("9E3779B9:0A1B2C"));
  // Formatting gives lower case and one newline whatever the input looked like, so the CRLF form
  // below must format to the same text.
  EXPECT_EQ(KeyFormat(*key), "9e3779b9:0a1b2c\n");
  // Windows editors end the line with CRLF.
  const auto crlf = KeyParse("9e3779b9:0a1b2c\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(KeyFormat(*crlf), KeyFormat(*key));
  // The zero seed is refused although its form is right. "9e3779b:0a1b2c0" has the right length of
  // 15 but its colon one place early, and "+e3779b9" would pass a number parser that takes a sign.
  // One LF or one CRLF may end the line; a lone CR or a second line end may not.
  for (const char *bad :
       {"", "\n", "\r\n", "00000000:0a1b2c", "9e3779b9:0a1b2c\n\n", "9e3779b9:0a1b2c ",
        " 9e3779b9:0a1b2c", "9e3779b9-0a1b2c", "9e3779b:0a1b2c0", "9e3779b9:0a1b2",
        "9e3779b9:0a1b2g", "+e3779b9:0a1b2c", "9e3779b9:0a1b2c\r", "9e3779b9:0a1b2c\n\r",
        "9e3779b9:0a1b2c\r\n\r\n", "9e3779b9:0a1b2c\r\r\n"}) {
    EXPECT_FALSE(KeyParse(bad)) << '"' << bad << '"';
  }
}

// Sets or unsets environment variables for the life of the object.
class Environment {
public:
  // Copies each old value into a string before setting the new one, because setenv may invalidate
  // the pointer that getenv returned. A variable that was not set is saved as nullopt, so that the
  // destructor removes it instead of leaving it empty.
  explicit Environment(std::initializer_list<std::pair<const char *, const char *>> values) {
    for (const auto &[name, value] : values) {
      const char *old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~Environment() {
    for (const auto &[name, value] : saved_) {
      Set(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  // A null value removes the variable, while "" leaves it set but empty; the lookup test needs
  // both. Nothing is saved here, so only names given to the constructor are restored.
  static void Set(const char *name, const char *value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(KeyFile, LooksInTheDocumentedOrder) {
  Environment env{
      {"VANTORELL_KEY_FILE", "/k/file"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}};
  EXPECT_EQ(KeyFileDefaultPath().value(), "/k/file");
  // An empty variable counts as unset, so the lookup falls through to XDG_CONFIG_HOME.
  Environment::Set("VANTORELL_KEY_FILE", "");
  EXPECT_EQ(KeyFileDefaultPath().value(), "/xdg/vantorell/key");
  // A relative XDG_CONFIG_HOME is passed over, as if it were unset, and HOME is used.
  Environment::Set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(KeyFileDefaultPath().value(), "/home/u/.config/vantorell/key");
  Environment::Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(KeyFileDefaultPath().value(), "/home/u/.config/vantorell/key");
  // All three sources are now empty or unset, so there is no path to try and no errno to report.
  Environment::Set("HOME", nullptr);
  EXPECT_EQ(KeyFileDefaultPath().status(), Status::Key);
  Failure failure;
  EXPECT_EQ(KeyLoad(&failure).status(), Status::Key);
  EXPECT_EQ(failure.status, Status::Key);
  EXPECT_EQ(failure.subject, "");
  EXPECT_EQ(failure.reason, "no key file: set VANTORELL_KEY_FILE or HOME");
  EXPECT_EQ(failure.system_error, 0);
}

// Every unfit key file is refused with the key code and its own sentence.
TEST(KeyFile, RefusesUnfitFilesSayingWhy) {
  test::TempDir dir;
  const std::string good = test::WriteKeyFile(dir, test::TestKey());
  // The plain key must load first, so that each refusal below comes from the one thing changed.
  ASSERT_TRUE(KeyLoadFile(good.c_str()).ok());
  const std::string crlf = dir / "crlf";
  test::WriteFile(crlf, test::Bytes{'9', 'e', '3', '7', '7', '9', 'b', '9', ':', '0', 'a', '1', 'b',
                                    '2', 'c', '\r', '\n'});
  ::chmod(crlf.c_str(), 0600);
  const auto from_crlf = KeyLoadFile(crlf.c_str());
  ASSERT_TRUE(from_crlf.ok());
  EXPECT_EQ(from_crlf->keystream_seed, test::TestKey().keystream_seed);

  // The link points at the good key, so only its being a link can cause the refusal.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // A plain blocking open of a FIFO waits for a writer, so a loader that did that would hang here.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string big = dir / "big";
  test::WriteFile(big, test::Bytes(1 << 20, 'a'));
  ::chmod(big.c_str(), 0600);
  // Mode 0640 adds only group read and 0604 only read for others, so each bit is tested alone.
  const std::string group = test::WriteKeyFile(dir, test::TestKey(), "group");
  ::chmod(group.c_str(), 0640);
  const std::string other = test::WriteKeyFile(dir, test::TestKey(), "other");
  ::chmod(other.c_str(), 0604);
  const std::string zero = dir / "zero";
  test::WriteFile(zero,
                  {'0', '0', '0', '0', '0', '0', '0', '0', ':', '0', 'a', '1', 'b', '2', 'c'});
  ::chmod(zero.c_str(), 0600);
  // Modes 0602 and 0620 grant write without read, which selects the message about swapping the
  // key.
  const std::string writable = test::WriteKeyFile(dir, test::TestKey(), "writable");
  ::chmod(writable.c_str(), 0602);
  const std::string group_writable = test::WriteKeyFile(dir, test::TestKey(), "group-writable");
  ::chmod(group_writable.c_str(), 0620);
  // A good key with what editors and habits add around it.
  const auto decorated = [&](const char *name, const std::string &text) {
    const std::string path = dir / name;
    test::WriteFile(path, test::Bytes(text.begin(), text.end()));
    ::chmod(path.c_str(), 0600);
    return path;
  };
  // The literal is split because a hex escape takes every hex digit after it: "\xBF9e..." would be
  // read as one oversized escape.
  const std::string bom = decorated("bom", "\xEF\xBB\xBF"
                                           "9e3779b9:0a1b2c\n");
  const std::string hex_prefix = decorated("0x", "0x9e3779b9:0a1b2c\n");
  // Both lines are well-formed keys, so the file must be refused rather than the first line taken.
  const std::string two_lines = decorated("two-lines", "9e3779b9:0a1b2c\nffffffff:000000\n");
  const std::string junk = dir / "junk";
  test::WriteFile(junk,
                  {'9', 'e', '3', '7', '7', '9', 'b', '9', '-', '0', 'a', '1', 'b', '2', 'c'});
  ::chmod(junk.c_str(), 0600);
  const std::string missing = dir / "missing";
  const std::string below_file = good + "/key"; // a file where a folder should be

  // The reason is compared whole, path included. system_error holds an errno where a system call
  // failed, and 0 where the loader itself judged the file unfit.
  struct Case {
    std::string path;
    std::string reason;
    int system_error;
  };
  const std::string not_regular = " is not a regular file";
  const std::vector<Case> cases = {
      {missing, "no key file at " + missing + ": run 'vantorell keygen' to make one", ENOENT},
      {group, group + " can be read by group or others: run 'chmod 600 " + group + "'", 0},
      {other, other + " can be read by group or others: run 'chmod 600 " + other + "'", 0},
      {writable,
       writable + " can be written by group or others, who could swap the key: run 'chmod 600 " +
           writable + "'",
       0},
      {group_writable,
       group_writable +
           " can be written by group or others, who could swap the key: run 'chmod 600 " +
           group_writable + "'",
       0},
      {bom,
       bom + " begins with a UTF-8 byte-order mark: save it as plain text, or run 'vantorell "
             "keygen --force'",
       0},
      {hex_prefix, hex_prefix + " begins with '0x': write the key's hex digits without it", 0},
      {two_lines, two_lines + " has more than one line: a key file holds one line only", 0},
      {junk, junk + " is not a key (expected 8 hex digits, ':', 6 hex digits)", 0},
      {zero, zero + " has a zero seed; run 'vantorell keygen --force' for a new key", 0},
      {link, link + not_regular, 0},
      {fifo, fifo + not_regular, 0},
      {folder, folder + not_regular, 0},
      {"/dev/null", "/dev/null" + not_regular, 0},
      {big, big + " is larger than a key file", 0},
      {below_file, "cannot read " + below_file, ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Failure failure;
    EXPECT_EQ(KeyLoadFile(c.path.c_str(), &failure).status(), Status::Key);
    EXPECT_EQ(failure.status, Status::Key);
    // The path already stands in the reason, so the subject stays empty.
    EXPECT_EQ(failure.subject, "");
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_EQ(failure.system_error, c.system_error);
    EXPECT_EQ(KeyLoadFile(c.path.c_str()).status(), Status::Key) << "without a failure record";
  }
  if (::geteuid() != 0) { // root reads files whatever their mode
    // Mode 0200 gives group and others nothing, so the permission messages do not apply and the
    // read itself fails with EACCES.
    const std::string unreadable = test::WriteKeyFile(dir, test::TestKey(), "unreadable");
    ::chmod(unreadable.c_str(), 0200);
    Failure failure;
    EXPECT_EQ(KeyLoadFile(unreadable.c_str(), &failure).status(), Status::Key);
    EXPECT_EQ(failure.reason, "cannot read " + unreadable);
    EXPECT_EQ(failure.system_error, EACCES);
  }
  // A link above the last component is fine.
  const std::string linked_dir = dir / "linked";
  ASSERT_EQ(::symlink(dir.path().c_str(), linked_dir.c_str()), 0);
  EXPECT_TRUE(KeyLoadFile((linked_dir + "/key").c_str()).ok());
}

} // namespace
} // namespace vantorell
