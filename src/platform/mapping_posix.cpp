// Writing a replacement through a shared mapping on POSIX (tmpfs only).
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "platform/file.hpp"

namespace vantorell::platform {

void WriteMapping::Unmap() noexcept {
  if (data_ != nullptr) {
    (void)::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

Result<WriteMapping> Replacement::Map(std::uint64_t size) {
#if defined(__linux__)
  // Only an unnamed temporary: no one else can open it and shorten it, which
  // would fault the writes through the mapping.
  if (stream_ || !temporary_.empty() || size == 0 || size > SIZE_MAX) {
    return WriteMapping();
  }
  // Only on tmpfs, where the file is memory: on a disk filesystem every page
  // written through a mapping takes a fault that maps its blocks, and 16
  // threads filling 36 MB on ext4 took twice as long as writing it.
  struct statfs fs {};
  if (::fstatfs(file_.fd(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return WriteMapping();
  }
  // Reserving the blocks first makes a full disk an error here, not a fault
  // on some later write to the mapping.
  int reserved;
  do {
    reserved = ::fallocate(file_.fd(), 0, 0, static_cast<off_t>(size));
  } while (reserved != 0 && errno == EINTR);
  if (reserved != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      return WriteMapping();
    }
    return Status::Destination;
  }
  // The reserved pages are mapped here at once, while the cipher runs: faulted
  // in one by one from every writing thread, they queue on the page-table lock.
  void *data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, file_.fd(), 0);
  if (data == MAP_FAILED) {
    return WriteMapping(); // the writes fill the reserved space instead
  }
  return WriteMapping(static_cast<std::uint8_t *>(data), static_cast<std::size_t>(size));
#else
  (void)size;
  return WriteMapping();
#endif
}

} // namespace vantorell::platform
