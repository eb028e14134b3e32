#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cipher/file_ops.hpp"
#include "platform/file.hpp"
#include "platform/temporary_names.hpp"
#include "reference_cipher.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using test::Bytes;

// The id of a process that has ended: it names no process now.
pid_t GoneProcessId() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
  }
  return child;
}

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
    ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "enc.bmp").c_str(), FileOptions{}, nullptr),
              Status::Ok);
    const Bytes encrypted = test::ReadFile(dir / "enc.bmp");
    ASSERT_EQ(encrypted.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 54, encrypted.begin())) << "header";
    // The pixel bytes are the table form's cipher pixels.
    const Bytes expected = reference::Encrypt(test::ToBytes(pixels), test::TestKey());
    const PixelBuffer expected_pixels = test::PixelsFrom(w, h, expected);
    EXPECT_EQ(encrypted, test::MakeBmp(expected_pixels));
    ASSERT_EQ(BMPDecryptFile((dir / "enc.bmp").c_str(), (dir / "dec.bmp").c_str(), FileOptions{},
                             nullptr),
              Status::Ok);
    EXPECT_EQ(test::ReadFile(dir / "dec.bmp"), plain);
  }
}

TEST_F(FileOps, LongHeadersRoundTripByteForByte) {
  for (const char *name : {"v4-header-108.bmp", "v5-header-124.bmp"}) {
    SCOPED_TRACE(name);
    const std::string source = test::SourcePath(std::string("tests/fixtures/valid/") + name);
    const Bytes plain = test::ReadFile(source);
    ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "enc.bmp").c_str(), FileOptions{}, nullptr),
              Status::Ok);
    const Bytes encrypted = test::ReadFile(dir / "enc.bmp");
    const std::size_t offset = plain[10];
    EXPECT_TRUE(
        std::equal(plain.begin(), plain.begin() + static_cast<long>(offset), encrypted.begin()));
    EXPECT_NE(encrypted, plain);
    ASSERT_EQ(BMPDecryptFile((dir / "enc.bmp").c_str(), (dir / "dec.bmp").c_str(), FileOptions{},
                             nullptr),
              Status::Ok);
    EXPECT_EQ(test::ReadFile(dir / "dec.bmp"), plain);
  }
}

TEST_F(FileOps, IsDeterministicAndWorksInPlace) {
  test::Rng rng(10);
  const Bytes plain = test::MakeBmp(test::RandomPixels(rng, 13, 7));
  const std::string source = Put("a.bmp", plain);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "x.bmp").c_str(), FileOptions{}, nullptr),
            Status::Ok);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "y.bmp").c_str(), FileOptions{}, nullptr),
            Status::Ok);
  EXPECT_EQ(test::ReadFile(dir / "x.bmp"), test::ReadFile(dir / "y.bmp"));
  // The longest file name a folder allows still takes a temporary beside it.
  const std::string longest = dir / std::string(255, 'n');
  ASSERT_EQ(BMPEncryptFile(source.c_str(), longest.c_str(), FileOptions{}, nullptr), Status::Ok);
  EXPECT_EQ(test::ReadFile(longest), test::ReadFile(dir / "x.bmp"));
  ASSERT_EQ(BMPEncryptFile(source.c_str(), source.c_str(), FileOptions{}, nullptr), Status::Ok);
  EXPECT_EQ(test::ReadFile(source), test::ReadFile(dir / "x.bmp"));
  ASSERT_EQ(BMPDecryptFile(source.c_str(), source.c_str(), FileOptions{}, nullptr), Status::Ok);
  EXPECT_EQ(test::ReadFile(source), plain);
  // Any BMP can be "decrypted": there is no authentication.
  ASSERT_EQ(BMPDecryptFile((dir / "x.bmp").c_str(), (dir / "z.bmp").c_str(), CipherKey{5, {}},
                           FileOptions{}, nullptr),
            Status::Ok);
  EXPECT_EQ(test::ReadFile(dir / "z.bmp").size(), plain.size());
}

// A path that names an open descriptor is written through it, at its offset:
// pipes, memfds, files opened for appending; /dev/null takes the bytes too.
TEST_F(FileOps, DescriptorPathsAreWrittenThroughTheDescriptor) {
  test::Rng rng(21);
  const std::string source = Put("plain.bmp", test::MakeBmp(test::RandomPixels(rng, 7, 5)));
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "enc.bmp").c_str(), FileOptions{}, nullptr),
            Status::Ok);
  const Bytes encrypted = test::ReadFile(dir / "enc.bmp");
  const auto read_all = [](int fd) {
    Bytes bytes(1 << 16);
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  };
  const std::string log = Put("app.log", {'l', 'o', 'g'});
  const int appended = ::open(log.c_str(), O_WRONLY | O_APPEND);
  const int memfd = ::memfd_create("x", MFD_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_GE(appended, 0);
  ASSERT_GE(memfd, 0);
  Bytes after_log = {'l', 'o', 'g'};
  after_log.insert(after_log.end(), encrypted.begin(), encrypted.end());
  struct Case {
    std::string path;
    int read_fd; // where the bytes land; -1: nowhere to look
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"/proc/self/fd/" + std::to_string(memfd), memfd, encrypted},
      {"/dev/fd/" + std::to_string(appended), ::open(log.c_str(), O_RDONLY), after_log},
      {"/dev/fd/" + std::to_string(pipe_ends[1]), pipe_ends[0], encrypted},
      {"/dev/null", -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = dir.Entries();
    ASSERT_EQ(BMPEncryptFile(source.c_str(), c.path.c_str(), FileOptions{}, nullptr), Status::Ok);
    EXPECT_EQ(dir.Entries(), before) << "nothing is made beside";
    if (c.read_fd == pipe_ends[0]) {
      Bytes got(encrypted.size());
      ASSERT_EQ(::read(c.read_fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got, c.expected);
    } else if (c.read_fd >= 0) {
      EXPECT_EQ(read_all(c.read_fd), c.expected);
    }
  }
  for (const int fd : {appended, memfd, pipe_ends[0], pipe_ends[1]}) {
    ::close(fd);
  }
}

// A later run removes the temporaries that runs of its own host and boot
// left when they were killed, and no others.
TEST_F(FileOps, StaleTemporariesOfGoneRunsAreRemoved) {
  // HOST-BOOT-PID, read from the end as a host name may hold '-'.
  const std::string owner = platform::TemporaryOwnerTag();
  const std::string place = owner.substr(0, owner.rfind('-') + 1);
  const std::string host = place.substr(0, place.rfind('-', place.size() - 2));
  const std::string boot = place.substr(host.size() + 1, place.size() - host.size() - 2);
  const pid_t child = GoneProcessId();
  ASSERT_GT(child, 0);
  const std::string salt = "-0123456789abcdef.tmp";
  const std::string gone = ".vantorell-" + place + std::to_string(child) + salt;
  const std::vector<std::string> kept = {
      ".vantorell-" + owner + salt, // this run's own
      ".vantorell-other-" + host + "-" + boot + "-" + std::to_string(child) + salt,
      ".vantorell-" + host + "-0badb007-" + std::to_string(child) + salt, // another boot
      ".vantorell-0123456789abcdef.tmp",                                  // no owner in the name
      "photo.bmp",
  };
  Put(gone, {'x'});
  for (const std::string &name : kept) {
    Put(name, {'x'});
  }
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path().string()), 1u);
  auto expected = kept;
  expected.push_back("key"); // the fixture's
  std::sort(expected.begin(), expected.end());
  auto entries = dir.Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, expected);
}

// On tmpfs a large image is written through a mapping of the destination by
// several threads. The source ends with its pixels (no trailing bytes), so
// there is nothing to copy after them; the file must come out as the
// one-thread route writes it, and decrypt to the source.
TEST_F(FileOps, TmpfsDestinationsWrittenThroughAMappingMatchTheOneThreadRoute) {
  std::string pattern = "/dev/shm/vantorell-test-XXXXXX";
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
      ::mkdtemp(pattern.data()) == nullptr) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  const std::filesystem::path shm = pattern;
  test::Rng rng(31);
  // 2000 x 1500 is 9 MB of rows: above the size that several threads write.
  const Bytes plain = test::MakeBmp(test::RandomPixels(rng, 2000, 1500));
  const std::string source = (shm / "src.bmp").string();
  const std::string mapped = (shm / "mapped.bmp").string();
  const std::string back = (shm / "back.bmp").string();
  const std::string single = dir / "single.bmp";
  test::WriteFile(source, plain);
  FileOptions many;
  many.threads = 4;
  EXPECT_EQ(BMPEncryptFile(source.c_str(), mapped.c_str(), test::TestKey(), many, nullptr),
            Status::Ok);
  EXPECT_EQ(BMPEncryptFile(source.c_str(), single.c_str(), test::TestKey(), FileOptions{}, nullptr),
            Status::Ok);
  EXPECT_EQ(test::ReadFile(mapped), test::ReadFile(single));
  EXPECT_EQ(BMPDecryptFile(mapped.c_str(), back.c_str(), test::TestKey(), many, nullptr),
            Status::Ok);
  EXPECT_EQ(test::ReadFile(back), plain);
  std::error_code ignored;
  std::filesystem::remove_all(shm, ignored);
}

// A run in its own PID namespace writes a named temporary whose process id is
// free outside (as `unshare --pid --fork` gives): the sweep, in the first
// namespace, must leave it, and the run must then commit. Needs root.
TEST_F(FileOps, TheSweepLeavesTheTemporaryOfARunInAnotherPidNamespace) {
  pid_t inner = 30000; // the writer's id inside: one that names no process here
  while (inner > 300 && !(::kill(inner, 0) != 0 && errno == ESRCH)) {
    --inner;
  }
  const std::string destination = dir / "out.bmp";
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    if (::unshare(CLONE_NEWPID) != 0) {
      ::_exit(77);
    }
    const pid_t init = ::fork(); // process 1 of the new namespace
    if (init == 0) {
      const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
      const std::string before = std::to_string(inner - 1);
      if (last < 0 || ::write(last, before.data(), before.size()) < 0) {
        ::_exit(77);
      }
      ::close(last);
      const pid_t writer = ::fork();
      if (writer == 0) {
        platform::ReplaceOptions options;
        options.named_temporary = true;
        auto replacement = platform::Replacement::Create(destination.c_str(), options);
        const bool written =
            ::getpid() == inner && replacement.ok() && replacement->Write("new", 3) == Status::Ok;
        const char mark = written ? 'y' : 'n';
        char ignored;
        if (::write(ready[1], &mark, 1) != 1 || !written || ::read(go[0], &ignored, 1) != 1) {
          ::_exit(2);
        }
        ::_exit(replacement->Commit() == Status::Ok ? 0 : 1);
      }
      int status = 0;
      ::waitpid(writer, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  ASSERT_GT(outer, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char mark = 'n';
  const bool started = ::read(ready[0], &mark, 1) == 1 && mark == 'y';
  std::size_t swept = 0;
  bool named_so = false;
  if (started) {
    for (const std::string &name : dir.Entries()) {
      named_so |= name.find("-" + std::to_string(inner) + "-") != std::string::npos;
    }
    swept = platform::RemoveStaleTemporaries(dir.path().string());
  }
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no new PID namespace, or its next process id cannot be set (needs root)";
  }
  ASSERT_TRUE(started);
  EXPECT_TRUE(named_so) << "the temporary does not carry the inner process id";
  EXPECT_EQ(swept, 0u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run could not commit";
  EXPECT_EQ(test::ReadFile(destination), (Bytes{'n', 'e', 'w'}));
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
    int system_error; // 0: no system call failed
  };
  const std::string dest = dir / "dest.bmp";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No file is made from a link's text.
  ASSERT_EQ(::symlink((dir / "made.bmp").c_str(), (dir / "dangling.bmp").c_str()), 0);
  const std::vector<Case> cases = {
      {dir / "missing.bmp", dest, Status::Source, ENOENT},
      {dir.path().string(), dest, Status::Source, EISDIR},
      {"", dest, Status::Source, ENOENT},
      {truncated, dest, Status::Format, 0},
      {tiny_huge, dest, Status::TooLarge, 0},
      {good, dir / "no-such-folder/out.bmp", Status::Destination, ENOENT},
      {good, "", Status::Destination, ENOENT},
      {good, dir.path().string(), Status::Destination, EISDIR},
      {fifo, dest, Status::Source, 0},
      {good, dir / "dangling.bmp", Status::Destination, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    test::WriteFile(dest, previous);
    const auto before = dir.Entries();
    EXPECT_EQ(BMPEncryptFile(c.source.c_str(), c.destination.c_str(), FileOptions{}, nullptr),
              c.expected);
    EXPECT_EQ(test::ReadFile(dest), previous);
    EXPECT_EQ(dir.Entries(), before) << "no temporary file is left";
    // The failure names the file it is about and the system's reason.
    Failure failure;
    EXPECT_EQ(BMPEncryptFile(c.source.c_str(), c.destination.c_str(), FileOptions{}, &failure),
              c.expected);
    EXPECT_EQ(failure.status, c.expected);
    EXPECT_EQ(failure.subject, c.expected == Status::Destination ? c.destination : c.source);
    EXPECT_EQ(failure.system_error, c.system_error) << std::strerror(failure.system_error);
  }
}

TEST_F(FileOps, KeyIsCheckedFirst) {
  ::chmod(key_path.c_str(), 0644);
  EXPECT_EQ(BMPEncryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str(), FileOptions{},
                           nullptr),
            Status::Key);
  Failure failure;
  EXPECT_EQ(BMPEncryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str(), FileOptions{},
                           &failure),
            Status::Key);
  EXPECT_EQ(failure.status, Status::Key);
  EXPECT_EQ(failure.subject, "");
  EXPECT_EQ(failure.reason,
            key_path + " can be read by group or others: run 'chmod 600 " + key_path + "'");
  ::unlink(key_path.c_str());
  EXPECT_EQ(BMPDecryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str(), FileOptions{},
                           nullptr),
            Status::Key);
  failure = Failure{};
  EXPECT_EQ(BMPDecryptFile((dir / "missing.bmp").c_str(), (dir / "out.bmp").c_str(), FileOptions{},
                           &failure),
            Status::Key);
  EXPECT_EQ(failure.reason, "no key file at " + key_path + ": run 'vantorell keygen' to make one");
  EXPECT_EQ(failure.system_error, ENOENT); // the failed open's
}

TEST_F(FileOps, ModesAndSymlinks) {
  test::Rng rng(13);
  const std::string source = Put("a.bmp", test::MakeBmp(test::RandomPixels(rng, 3, 3)));
  const mode_t old_mask = ::umask(027);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), (dir / "new.bmp").c_str(), FileOptions{}, nullptr),
            Status::Ok);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "0666 less the umask";

  const std::string existing = Put("existing.bmp", {'x'});
  ::chmod(existing.c_str(), 0604);
  ASSERT_EQ(BMPEncryptFile(source.c_str(), existing.c_str(), FileOptions{}, nullptr), Status::Ok);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "an existing destination keeps its mode";

  ASSERT_EQ(::symlink("existing.bmp", (dir / "link.bmp").c_str()), 0);
  ASSERT_EQ(BMPDecryptFile(existing.c_str(), (dir / "link.bmp").c_str(), FileOptions{}, nullptr),
            Status::Ok);
  ASSERT_EQ(::lstat((dir / "link.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(test::ReadFile(existing), test::ReadFile(source)) << "its target was replaced";
}

} // namespace
} // namespace vantorell

namespace vantorell {
namespace {

// Replacement on both of its paths: an unnamed file named only at the end
// (false), and the named temporary of filesystems without O_TMPFILE (true).
class Replacements : public testing::TestWithParam<bool> {
protected:
  test::TempDir dir;
  platform::TemporaryNames names;

  void SetUp() override {
    if (!GetParam()) {
      const int fd = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
      if (fd < 0) {
        GTEST_SKIP() << "this filesystem has no O_TMPFILE: " << std::strerror(errno);
      }
      ::close(fd);
    }
  }

  platform::ReplaceOptions Options(bool private_file = false, bool replace = true) {
    platform::ReplaceOptions options;
    options.temporaries = &names;
    options.private_file = private_file;
    options.replace_existing = replace;
    options.named_temporary = GetParam();
    return options;
  }

  // Writes `text` to `destination` through a replacement; returns the status
  // and the system error of a failure.
  std::pair<Status, int> Replace(const std::string &destination, const std::string &text,
                                 const platform::ReplaceOptions &options) {
    errno = 0;
    auto replacement = platform::Replacement::Create(destination.c_str(), options);
    if (!replacement.ok()) {
      return {replacement.status(), errno};
    }
    Status status = replacement->Write(text.data(), text.size());
    if (status == Status::Ok) {
      status = replacement->Commit();
    }
    return {status, status == Status::Ok ? 0 : errno};
  }

  static std::string Text(const std::string &path) {
    const Bytes bytes = test::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  }
  static mode_t Mode(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, Replacements, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &path) {
                           return path.param ? "Named" : "Unnamed";
                         });

// While it is written, the temporary has a name only on the named path, and
// that name is in the table; afterwards neither the name nor the entry is left.
TEST_P(Replacements, NamesExistOnlyWhileNeededAndAreRecorded) {
  const std::string destination = dir / "out.bmp";
  {
    auto replacement = platform::Replacement::Create(destination.c_str(), Options());
    ASSERT_TRUE(replacement.ok());
    ASSERT_EQ(replacement->Write("abc", 3), Status::Ok);
    const auto entries = dir.Entries();
    if (GetParam()) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].rfind(".vantorell-", 0), 0u) << entries[0];
      // The name tells whose run made it: host, boot and process, then a salt.
      const std::string owner = platform::TemporaryOwnerTag();
      EXPECT_EQ(entries[0].rfind(".vantorell-" + owner + "-", 0), 0u) << entries[0];
      EXPECT_EQ(entries[0].size(), (".vantorell-" + owner + "-0123456789abcdef.tmp").size());
      EXPECT_EQ(owner.substr(owner.rfind('-') + 1), std::to_string(::getpid()));
      EXPECT_EQ(names.Count(), 1u);
    } else {
      EXPECT_TRUE(entries.empty()) << "an unnamed file has no name in the folder";
      EXPECT_EQ(names.Count(), 0u);
    }
    ASSERT_EQ(replacement->Commit(), Status::Ok);
    EXPECT_EQ(names.Count(), 0u);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.bmp"});
  EXPECT_EQ(Text(destination), "abc");

  // Given up before Commit: the old destination stays and nothing is added.
  {
    auto replacement = platform::Replacement::Create(destination.c_str(), Options());
    ASSERT_TRUE(replacement.ok());
    ASSERT_EQ(replacement->Write("new", 3), Status::Ok);
  }
  EXPECT_EQ(names.Count(), 0u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.bmp"});
  EXPECT_EQ(Text(destination), "abc");
}

// A signal handler's UnlinkAll removes every name in flight.
TEST_P(Replacements, UnlinkAllRemovesTheNamesInFlight) {
  auto replacement = platform::Replacement::Create((dir / "out.bmp").c_str(), Options());
  ASSERT_TRUE(replacement.ok());
  ASSERT_EQ(replacement->Write("abc", 3), Status::Ok);
  names.UnlinkAll();
  EXPECT_TRUE(dir.Entries().empty());
}

// A process killed while it writes: the unnamed file vanishes with it; the
// named one stays behind unless a signal handler removes it.
// A run in another PID namespace names its temporary with a number that is
// no process here. The sweep must still leave the file while its writer has
// it open, and remove it once the writer is gone. The writer's temporary is
// given such a name by a second link to it (as a named temporary or an
// unnamed one given its name at commit would have).
TEST_P(Replacements, TheSweepLeavesATemporaryItsWriterHoldsWhateverItsPid) {
  const pid_t child = GoneProcessId();
  ASSERT_GT(child, 0);
  const std::string owner = platform::TemporaryOwnerTag();
  const std::string foreign = ".vantorell-" + owner.substr(0, owner.rfind('-') + 1) +
                              std::to_string(child) + "-0123456789abcdef.tmp";
  const std::string destination = dir / "out.bmp";
  test::WriteFile(destination, Bytes{'o', 'l', 'd'});
  {
    auto replacement = platform::Replacement::Create(destination.c_str(), Options());
    ASSERT_TRUE(replacement.ok());
    const std::string held = "/proc/self/fd/" + std::to_string(replacement->fd());
    ASSERT_EQ(
        ::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, (dir / foreign).c_str(), AT_SYMLINK_FOLLOW), 0)
        << std::strerror(errno);
    EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path().string()), 0u);
    ASSERT_EQ(replacement->Write("new", 3), Status::Ok);
    ASSERT_EQ(replacement->Commit(), Status::Ok); // fails if its named temporary was swept
    EXPECT_EQ(Text(destination), "new");
  }
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path().string()), 1u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.bmp"});
}

// A lock taken by another process stands for a writer the sweep cannot see.
TEST_F(FileOps, TheSweepLeavesWhatAnotherProcessHoldsLocked) {
  const pid_t gone = GoneProcessId();
  ASSERT_GT(gone, 0);
  const std::string owner = platform::TemporaryOwnerTag();
  const std::string name = dir / (".vantorell-" + owner.substr(0, owner.rfind('-') + 1) +
                                  std::to_string(gone) + "-fedcba9876543210.tmp");
  test::WriteFile(name, Bytes{'x'});
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(name.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char done;
    (void)!::read(release[0], &done, 1);
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path().string()), 0u);
  EXPECT_EQ(::access(name.c_str(), F_OK), 0);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path().string()), 1u);
  EXPECT_NE(::access(name.c_str(), F_OK), 0);
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
}

TEST_P(Replacements, KillMidWrite) {
  const std::string destination = dir / "out.bmp";
  test::WriteFile(destination, {'o', 'l', 'd'});
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto replacement = platform::Replacement::Create(destination.c_str(), Options());
    if (replacement.ok() && replacement->Write("partial", 7) == Status::Ok) {
      ::raise(SIGKILL);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Text(destination), "old");
  const auto entries = dir.Entries();
  EXPECT_EQ(entries.size(), GetParam() ? 2u : 1u);
}

TEST_P(Replacements, KeepsTheModeRules) {
  const mode_t old_mask = ::umask(027);
  ASSERT_EQ(Replace(dir / "new", "n", Options()).first, Status::Ok);
  ::umask(old_mask);
  EXPECT_EQ(Mode(dir / "new") & 07777, 0640u) << "0666 less the umask";

  const std::string existing = dir / "existing";
  test::WriteFile(existing, {'x'});
  ::chmod(existing.c_str(), 0604);
  ASSERT_EQ(Replace(existing, "e", Options()).first, Status::Ok);
  EXPECT_EQ(Mode(existing) & 07777, 0604u) << "an existing destination keeps its mode";

  ASSERT_EQ(::symlink("existing", (dir / "link").c_str()), 0);
  ASSERT_EQ(Replace(dir / "link", "through", Options()).first, Status::Ok);
  EXPECT_TRUE(S_ISLNK(Mode(dir / "link"))) << "the link stays a link";
  EXPECT_EQ(Text(existing), "through") << "its target was replaced";

  const std::string longest = dir / std::string(255, 'n');
  ASSERT_EQ(Replace(longest, "long", Options()).first, Status::Ok);
  EXPECT_EQ(Text(longest), "long");
}

TEST_P(Replacements, PrivateFiles) {
  const mode_t old_mask = ::umask(0);
  const std::string key = dir / std::string(255, 'k');
  EXPECT_EQ(Replace(key, "first", Options(true, false)).first, Status::Ok);
  ::umask(old_mask);
  EXPECT_EQ(Mode(key) & 07777, 0600u);
  EXPECT_EQ(Replace(key, "second", Options(true, false)),
            std::make_pair(Status::Destination, EEXIST));
  EXPECT_EQ(Text(key), "first") << "never replaced without replace_existing";
  ::chmod(key.c_str(), 0644);
  ASSERT_EQ(Replace(key, "third", Options(true, true)).first, Status::Ok);
  EXPECT_EQ(Text(key), "third");
  EXPECT_EQ(Mode(key) & 07777, 0600u) << "private whatever the old mode";

  // A link is never followed: it is refused, or replaced itself.
  const std::string target = dir / "target";
  test::WriteFile(target, {'t'});
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  EXPECT_EQ(Replace(link, "x", Options(true, false)), std::make_pair(Status::Destination, EEXIST));
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  EXPECT_EQ(Replace(dangling, "x", Options(true, false)),
            std::make_pair(Status::Destination, EEXIST));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  ASSERT_EQ(Replace(link, "replaced", Options(true, true)).first, Status::Ok);
  EXPECT_TRUE(S_ISREG(Mode(link)));
  EXPECT_EQ(Text(link), "replaced");
  EXPECT_EQ(Text(target), "t");
  EXPECT_EQ(names.Count(), 0u);
}

// A replaced file keeps its owner, group and mode where the process may set
// them; a link planted by another user in a sticky world-writable folder is
// not followed. Handing files to another user needs root.
TEST_P(Replacements, OwnersStayAndPlantedLinksAreNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to another user";
  }
  constexpr uid_t kOther = 65534;
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const Case &c : {Case{kOther, kOther, 0640}, Case{kOther, kOther, 04755},
                        Case{kOther, 0, 02750}, Case{0, kOther, 0600}}) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " +
                 std::to_string(c.mode));
    const std::string file = dir / "own.bmp";
    test::WriteFile(file, {'o'});
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(Replace(file, "new", Options()).first, Status::Ok);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Text(file), "new");
  }
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir / "victim";
  test::WriteFile(victim, {'v'});
  const std::string planted = shared + "/out.bmp";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
  std::string refusal;
  auto options = Options();
  options.refusal = &refusal;
  EXPECT_EQ(Replace(planted, "x", options), std::make_pair(Status::Destination, EACCES));
  EXPECT_NE(refusal.find("fs.protected_symlinks"), std::string::npos) << refusal;
  EXPECT_EQ(Text(victim), "v");
  // The folder owner's own link is followed.
  ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
  EXPECT_EQ(Replace(planted, "x", Options()).first, Status::Ok);
  EXPECT_EQ(Text(victim), "x");
}

// Each failure leaves its reason in errno: the failed call's, or 0 where the
// refusal is ours (a socket is reached only through a descriptor path).
TEST_P(Replacements, FailuresSayWhy) {
  const std::string socket_path = dir / "socket";
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  ::close(socket_fd);
  const std::string folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string file = dir / "file";
  test::WriteFile(file, {'f'});
  const std::vector<std::pair<std::string, int>> cases = {
      {dir / "missing/out.bmp", ENOENT},
      {file + "/out.bmp", ENOTDIR},
      {folder, EISDIR},
      {folder + "/", EISDIR},
      {"", ENOENT},
      {socket_path, 0},
      {"/dev/fd/999", EBADF},
  };
  const auto before = dir.Entries();
  for (const auto &[path, error] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Replace(path, "x", Options()), std::make_pair(Status::Destination, error));
    EXPECT_EQ(dir.Entries(), before);
  }
}

} // namespace
} // namespace vantorell
