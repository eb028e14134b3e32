// Faults from outside: limits, files that change under us, failed allocations
// and unfit key files. Each must give its code, leave an existing destination
// as it was, and leave no temporary file behind.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cipher/file_ops.hpp"
#include "image/bmp.hpp"
#include "platform/file.hpp"
#include "support.hpp"

namespace vantorell {
namespace {

using test::Bytes;

// Runs `body` in a child process and returns the status it exits with.
template <class Body> int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Leaves about `room` bytes of address space to this process. An emulator
// such as qemu-user ignores RLIMIT_AS, so a 32-bit target also fills the
// rest of its space with inaccessible mappings.
[[maybe_unused]] void LimitAddressSpace(std::size_t room) {
  const rlimit limit{room, room};
  ::setrlimit(RLIMIT_AS, &limit);
  if constexpr (sizeof(void *) == 4) {
    void *kept = ::mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (std::size_t size = std::size_t{1} << 30; size >= std::size_t{1} << 16; size /= 2) {
      while (::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
             MAP_FAILED) {
      }
    }
    if (kept != MAP_FAILED) {
      ::munmap(kept, room);
    }
  }
}

class Faults : public testing::Test {
protected:
  test::TempDir dir;
  std::string destination = dir / "dest.bmp";
  const Bytes previous{'p', 'r', 'e', 'v'};

  void SetUp() override { test::WriteFile(destination, previous); }

  // The destination is untouched and the folder holds just what it held.
  void ExpectUntouched(const std::vector<std::string> &entries) {
    EXPECT_EQ(test::ReadFile(destination), previous);
    EXPECT_EQ(dir.Entries(), entries);
  }
};

// On both replacement paths: the failure carries the system's reason, and
// the named temporary of the fallback is removed.
TEST_F(Faults, FileSizeLimitCutsTheWriteShort) {
  test::Rng rng(21);
  const std::string source = dir / "big.bmp";
  test::WriteFile(source, test::MakeBmp(test::RandomPixels(rng, 64, 64)));
  const auto entries = dir.Entries();
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    const int code = InChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      Failure failure;
      FileOptions options;
      options.named_temporary = named;
      const Status status =
          BMPEncryptFile(source.c_str(), destination.c_str(), test::TestKey(), options, &failure);
      return failure.system_error == EFBIG && failure.subject == destination ? StatusCode(status)
                                                                             : 100;
    });
    EXPECT_EQ(code, VANTORELL_E_DESTINATION);
    ExpectUntouched(entries);
  }
}

// The file is checked against its header, then shortened before the pixels
// are read: the reader notices and nothing is written.
TEST_F(Faults, SourceShrinksBetweenCheckAndRead) {
  test::Rng rng(22);
  const std::string source = dir / "shrinks.bmp";
  test::WriteFile(source, test::MakeBmp(test::RandomPixels(rng, 40, 30)));
  const auto entries = dir.Entries();
  auto opened = BmpSource::Open(source.c_str());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::truncate(source.c_str(), 54 + 120 * 10), 0); // 10 of 30 rows
  EXPECT_EQ(std::move(opened).value().Read().status(), Status::Format);
  ExpectUntouched(entries);
}

// An image just under the pixel limit, full length but sparse, under an
// address-space limit: the allocation fails cleanly. A short file claiming the
// same size is refused before anything is allocated.
TEST_F(Faults, AllocationFailsUnderAnAddressSpaceLimit) {
#ifdef VANTORELL_SANITIZED
  GTEST_SKIP() << "sanitizers reserve their own address space";
#else
  const std::string source = dir / "huge.bmp";
  const auto header = BmpMakeHeader(256999, 2089); // 2^29 - 1 pixels
  test::WriteFile(source, Bytes(header.begin(), header.end()));
  const std::string short_source = dir / "huge-short.bmp";
  test::WriteFile(short_source, Bytes(header.begin(), header.end()));
  const off_t full = 54 + off_t{2089} * (3 * 256999 + 3);
  ASSERT_EQ(::truncate(source.c_str(), full), 0);
  const auto entries = dir.Entries();
  const int code = InChild([&] {
    LimitAddressSpace(std::size_t{512} << 20);
    if (BMPEncryptFile(short_source.c_str(), destination.c_str(), test::TestKey(), FileOptions{},
                       nullptr) != Status::Format) {
      return 100;
    }
    return StatusCode(BMPEncryptFile(source.c_str(), destination.c_str(), test::TestKey(),
                                     FileOptions{}, nullptr));
  });
  EXPECT_EQ(code, VANTORELL_E_MEMORY);
  ExpectUntouched(entries);
#endif
}

TEST_F(Faults, UnfitKeyFilesWriteNothing) {
  test::Rng rng(23);
  const std::string source = dir / "a.bmp";
  test::WriteFile(source, test::MakeBmp(test::RandomPixels(rng, 5, 5)));
  test::TempDir keys;
  const std::string good = test::WriteKeyFile(keys, test::TestKey());
  const std::string link = keys / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = keys / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = keys / "big";
  test::WriteFile(big, Bytes(1 << 20, '0'));
  ::chmod(big.c_str(), 0600);
  const std::string open = test::WriteKeyFile(keys, test::TestKey(), "open");
  ::chmod(open.c_str(), 0644);
  const auto entries = dir.Entries();
  for (const std::string &key : {link, fifo, keys.path().string(), big, open}) {
    SCOPED_TRACE(key);
    test::KeyEnvironment env(key);
    EXPECT_EQ(BMPEncryptFile(source.c_str(), destination.c_str(), FileOptions{}, nullptr),
              Status::Key);
    ExpectUntouched(entries);
  }
}

} // namespace
} // namespace vantorell
