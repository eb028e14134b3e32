// The operating system's files, reduced to what the library needs: reading a
// source whole, reading a small private file, and replacing a destination
// atomically through a temporary file beside it. A failing function leaves
// the reason in SystemError(), 0 when it refused without a system call failing
// (a fifo where a regular file belongs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.hpp"
#include "platform/system.hpp"

namespace vantorell::platform {

class TemporaryNames;

// How a destination is replaced.
struct ReplaceOptions {
  // Where the temporary file's name is recorded while it exists, so that a
  // signal handler can remove it; may be null.
  TemporaryNames *temporaries = nullptr;
  // A private file (a key): created with mode 0600, never replacing an
  // existing file unless `replace_existing`, and never through a symbolic link.
  bool private_file = false;
  bool replace_existing = true;
  // Where Create() puts its reason when it refuses a destination for what it
  // is (a terminal, a socket, a link it will not follow) rather than for a
  // failed system call; may be null.
  std::string *refusal = nullptr;
  // Commit() syncs the file and its folder to disk; callers that need no
  // durability skip that.
  bool sync = true;
  // A named temporary from the start, as on filesystems without O_TMPFILE
  // (POSIX; Windows always names its temporaries).
  bool named_temporary = false;
};

// An open file descriptor, closed when it goes out of scope.
class File {
public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File();

  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Reads up to `size` bytes, retrying short reads; returns the count read
  // (less than `size` only at end of file), or Status::Source on an I/O error.
  [[nodiscard]] Result<std::size_t> ReadUpTo(void *buffer, std::size_t size) const;

private:
  int fd_ = -1;
};

// What tells a file's contents changed: its size and its modification and
// change times, to the nanosecond where the filesystem keeps them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp &) const = default;
};

// The stamp of an open file; nothing where it cannot be taken (Windows, which
// then checks nothing).
[[nodiscard]] std::optional<FileStamp> StampOf(const File &file) noexcept;

// Copies `size` bytes of `from` at `offset` (POSIX), or all that is left of a
// stream when `sequential`, to `to`'s current position, through the kernel
// where it can (copy_file_range) and else in chunks: never all at once.
// Returns Status::Ok, Status::Source (the read failed; Status::Format when a
// file ended first) or Status::Destination, the reason in SystemError().
[[nodiscard]] Status CopyBytes(const File &from, std::uint64_t offset, std::uint64_t size,
                               bool sequential, int to, bool to_is_stream);

struct OpenedSource {
  File file;
  std::uint64_t size = 0;
};

// Opens a regular file for reading. Returns it with its length, or
// Status::Source when it is missing, unreadable or not a regular file.
[[nodiscard]] Result<OpenedSource> OpenSource(const char *path);

#if defined(_WIN32)
// Opens a regular file for reading (Windows has no mode bits to check).
[[nodiscard]] Result<OpenedSource> OpenPrivateFile(const char *path);
#endif

// Why a private file was refused.
enum class PrivateFileFault {
  None,
  Missing,    // nothing at the path
  NotRegular, // a symbolic link as the last component, a fifo, a folder, a device
  Exposed,    // readable by group or others (POSIX)
  Writable,   // writable by group or others (POSIX): anyone could swap it
  TooLarge,   // longer than the caller's limit
  Unreadable, // a system call failed; see system_error
};

struct [[nodiscard]] PrivateFile {
  std::string contents;
  PrivateFileFault fault = PrivateFileFault::None;
  int system_error = 0; // for Missing and Unreadable
};

// Reads a small file that must be a regular file, not a symbolic link as its
// last component, and (on POSIX) readable by its owner only. Returns its
// contents, or the first fault. It never blocks on a fifo or device.
[[nodiscard]] PrivateFile ReadPrivateFile(const char *path, std::size_t max_size);

// ReadPrivateFile, where a key named explicitly may also come from a pipe or
// a fifo ("-k <(pass show key)"): a pipe's mode says nothing about who could
// write it, so only the file-type rule gives way, and only for these.
// /dev/fd/N names descriptor N itself (ReadPrivateDescriptor).
[[nodiscard]] PrivateFile ReadKeySource(const char *path, std::size_t max_size);

// The same for an open descriptor: a pipe or fifo is read to its end; a
// regular file keeps every rule of ReadPrivateFile and is read from its start.
[[nodiscard]] PrivateFile ReadPrivateDescriptor(int fd, std::size_t max_size);

// Removes a file, if it can; for cleanup, so it reports nothing.
void RemoveFile(const char *path) noexcept;

// One read or write system call, retried when interrupted: the parts that
// differ between platforms. Return the count moved, 0 at end of file, or -1.
[[nodiscard]] std::int64_t ReadOnce(int fd, void *buffer, std::size_t size) noexcept;
[[nodiscard]] std::int64_t WriteOnce(int fd, const void *data, std::size_t size) noexcept;

// Reads or writes at an offset without moving the file position, so that
// several threads can share one file; retried when interrupted. Return the
// count moved, 0 at end of file, or -1. Only POSIX has them (kPositionalIo);
// on Windows they fail and the callers stay on one thread.
#if defined(_WIN32)
inline constexpr bool kPositionalIo = false;
#else
inline constexpr bool kPositionalIo = true;
#endif
[[nodiscard]] std::int64_t ReadAtOnce(int fd, void *buffer, std::size_t size,
                                      std::uint64_t offset) noexcept;
[[nodiscard]] std::int64_t WriteAtOnce(int fd, const void *data, std::size_t size,
                                       std::uint64_t offset) noexcept;
// Moves the file position to `offset`; false on failure.
[[nodiscard]] bool SeekTo(int fd, std::uint64_t offset) noexcept;

// Reads exactly `size` bytes at `offset`: Status::Format when the file ends
// first, Status::Source on a failed read.
[[nodiscard]] Status ReadFullyAt(int fd, std::uint8_t *out, std::size_t size,
                                 std::uint64_t offset) noexcept;
// Writes all `size` bytes at `offset`; Status::Destination on a failed write.
[[nodiscard]] Status WriteFullyAt(int fd, const std::uint8_t *data, std::size_t size,
                                  std::uint64_t offset) noexcept;

// Bytes of a file mapped for writing, unmapped when it goes out of scope.
// Writes through it reach the file; empty when nothing is mapped.
class WriteMapping {
public:
  WriteMapping() = default;
  WriteMapping(std::uint8_t *data, std::size_t size) noexcept : data_(data), size_(size) {}
  WriteMapping(WriteMapping &&other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  WriteMapping &operator=(WriteMapping &&) = delete;
  WriteMapping(const WriteMapping &) = delete;
  WriteMapping &operator=(const WriteMapping &) = delete;
  ~WriteMapping() { Unmap(); }

  [[nodiscard]] std::uint8_t *data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return data_ == nullptr; }
  void Unmap() noexcept;

private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

#if defined(_WIN32)
// Windows writes its files on one thread, with nothing mapped.
inline void WriteMapping::Unmap() noexcept {}
#endif

// A destination written through a temporary file beside it. Nothing replaces
// the destination until Commit(); a replacement that is destroyed uncommitted
// removes its temporary file. On Linux the file has no name until Commit()
// (O_TMPFILE), so a crash before then leaves nothing; where the folder's
// filesystem cannot do that, it is a named temporary file from the start.
// Every name given to the temporary is in `options.temporaries` while it
// exists.
//
// Only a regular file (or a new name) is replaced so. A path that names an
// open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is
// written through that descriptor, at its offset and with its O_APPEND, as
// standard output is: pipes, sockets, memfds and deleted files alike. A
// character device (not a terminal) or a fifo is opened and written as a
// stream. Such a stream() destination is written in order, never at offsets.
// Symbolic links are followed to an existing file only, never to create one
// from the link's text, and not where the kernel's fs.protected_symlinks rule
// would stop them (a link in a sticky world-writable folder owned by neither
// the caller nor the folder's owner). A replaced file keeps its owner and
// group where the process may set them; where not, its setuid and setgid
// bits are dropped.
class [[nodiscard]] Replacement {
public:
  // Returns a replacement ready for writing, or Status::Destination when the
  // destination's folder cannot take a new file or the destination exists and
  // is not a regular file.
  [[nodiscard]] static Result<Replacement> Create(const char *destination,
                                                  const ReplaceOptions &options = {});

  Replacement(Replacement &&other) noexcept;
  Replacement &operator=(Replacement &&) = delete;
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;
  ~Replacement();

  // Appends bytes; returns Status::Ok or Status::Destination.
  [[nodiscard]] Status Write(const void *data, std::size_t size);

  // The temporary file, for writes at an offset (WriteAtOnce) when it is not
  // a stream.
  [[nodiscard]] int fd() const noexcept { return file_.fd(); }

  // True when the destination is written in order through a descriptor
  // (a pipe, a device, a descriptor path): no offsets, no mapping, no rename.
  [[nodiscard]] bool stream() const noexcept { return stream_; }

  // Reserves the temporary file's first `size` bytes on disk and maps them
  // for writing, so that several threads can fill the file at once (writes
  // to one file take its lock one at a time). Returns an empty mapping when
  // the platform, the filesystem (only tmpfs gains from it) or a named
  // temporary (which others could shorten under the mapping) does not allow
  // it: write instead. Returns
  // Status::Destination when the space cannot be reserved (a full disk).
  // Unmap before Commit(), which syncs what was written.
  [[nodiscard]] Result<WriteMapping> Map(std::uint64_t size);

  // Syncs the temporary file to disk and renames it over the destination
  // (or links it as a new destination, for a private file that must not
  // replace one). Returns Status::Ok or Status::Destination.
  [[nodiscard]] Status Commit();

private:
  Replacement(File file, std::string temporary, std::string target) noexcept;
  void Discard() noexcept;
  void Record(const std::string &name) noexcept;
  void Forget() noexcept;
#if !defined(_WIN32)
  [[nodiscard]] Status NameUnnamed();
  [[nodiscard]] Status Placed() noexcept;
#endif

  File file_;
  std::string temporary_; // the temporary's name, empty while it has none
  std::string target_;
  bool committed_ = false;
  bool exclusive_ = false; // never replace an existing destination
  bool stream_ = false;    // written straight through file_
  bool fresh_ = false;     // no file was there: Commit() links straight to the name
  bool sync_ = true;       // sync the file and its folder at Commit()
  TemporaryNames *names_ = nullptr;
  int slot_ = -1;
};

#if defined(_WIN32)
inline Result<WriteMapping> Replacement::Map(std::uint64_t) {
  return WriteMapping();
}
#endif

// Returns "PREFIX.vantorell-HOST-BOOT-PID-<16 hex digits>.tmp" (on Windows
// "PREFIX.vantorell-<16 hex digits>.tmp"): a fixed-form name that fits where
// the destination's own name is already NAME_MAX long, and that tells which
// run on which machine and boot made it. Nothing when the random source fails.
[[nodiscard]] std::optional<std::string> TemporaryName(const std::string &prefix);

// "HOST-BOOT-PID" of this process, as temporary names carry it; empty where
// the platform does not name its temporaries so.
[[nodiscard]] std::string TemporaryOwnerTag();

// Removes the temporaries in `folder` left by runs of this host and boot
// whose process is gone (killed between naming a temporary and renaming it).
// Those of other hosts (a shared folder), other boots and live processes are
// left alone, and so is every file a run still holds open: a writer keeps a
// lock on its temporary, and only what can be locked is removed (a process
// in another PID namespace shows a number that means nothing here). Returns
// how many were removed.
[[nodiscard]] std::size_t RemoveStaleTemporaries(const std::string &folder);

} // namespace vantorell::platform
