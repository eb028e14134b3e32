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
  EXPECT_TRUE(KeyParse("9E3779B9:0A1B2C"));
  EXPECT_EQ(KeyFormat(*key), "9e3779b9:0a1b2c\n");
  for (const char *bad :
       {"", "\n", "00000000:0a1b2c", "9e3779b9:0a1b2c\n\n", "9e3779b9:0a1b2c ", " 9e3779b9:0a1b2c",
        "9e3779b9-0a1b2c", "9e3779b:0a1b2c0", "9e3779b9:0a1b2", "9e3779b9:0a1b2g",
        "+e3779b9:0a1b2c", "9e3779b9:0a1b2c\r\n"}) {
    EXPECT_FALSE(KeyParse(bad)) << '"' << bad << '"';
  }
}

TEST(KeyFile, LooksInTheDocumentedOrder) {
  const char *saved[] = {"VANTORELL_KEY_FILE", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> old;
  for (const char *name : saved) {
    const char *v = std::getenv(name);
    old.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("VANTORELL_KEY_FILE", "/k/file", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(KeyFileDefaultPath().value(), "/k/file");
  ::setenv("VANTORELL_KEY_FILE", "", 1);
  EXPECT_EQ(KeyFileDefaultPath().value(), "/xdg/vantorell/key");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(KeyFileDefaultPath().value(), "/home/u/.config/vantorell/key");
  ::unsetenv("HOME");
  EXPECT_EQ(KeyFileDefaultPath().status(), Status::Key);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i])
      ::setenv(saved[i], old[i]->c_str(), 1);
    else
      ::unsetenv(saved[i]);
  }
}

// Every unfit key file is refused with the key code, at once.
TEST(KeyFile, RefusesUnfitFiles) {
  test::TempDir dir;
  const std::string good = test::WriteKeyFile(dir, test::TestKey());
  ASSERT_TRUE(KeyLoadFile(good.c_str()).ok());

  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string big = dir / "big";
  test::WriteFile(big, test::Bytes(1 << 20, 'a'));
  ::chmod(big.c_str(), 0600);
  const std::string group = test::WriteKeyFile(dir, test::TestKey(), "group");
  ::chmod(group.c_str(), 0640);
  const std::string other = test::WriteKeyFile(dir, test::TestKey(), "other");
  ::chmod(other.c_str(), 0604);
  const std::string zero = dir / "zero";
  test::WriteFile(zero,
                  {'0', '0', '0', '0', '0', '0', '0', '0', ':', '0', 'a', '1', 'b', '2', 'c'});
  ::chmod(zero.c_str(), 0600);
  const std::string unreadable = test::WriteKeyFile(dir, test::TestKey(), "unreadable");
  ::chmod(unreadable.c_str(), 0200);

  for (const std::string &path :
       {link, fifo, folder, big, group, other, zero, dir / "missing", std::string("/dev/null")}) {
    EXPECT_EQ(KeyLoadFile(path.c_str()).status(), Status::Key) << path;
  }
  if (::geteuid() != 0) { // root reads files whatever their mode
    EXPECT_EQ(KeyLoadFile(unreadable.c_str()).status(), Status::Key);
  }
  // A link above the last component is fine.
  const std::string linked_dir = dir / "linked";
  ASSERT_EQ(::symlink(dir.path().c_str(), linked_dir.c_str()), 0);
  EXPECT_TRUE(KeyLoadFile((linked_dir + "/key").c_str()).ok());
}

} // namespace
} // namespace vantorell
