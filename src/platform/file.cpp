// The parts of the file layer that every platform shares.
#include <array>

#include "common/hex.hpp"
#include "platform/file.hpp"
#include "platform/temporary_names.hpp"

namespace vantorell::platform {

// One ReadOnce may return less than asked, as a pipe does, so the loop asks again for the rest
// behind what has arrived. An error after a partial read returns only the status: the bytes
// already stored in the buffer are not counted.
Result<std::size_t> File::ReadUpTo(void *buffer, std::size_t size) const {
  auto *out = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = ReadOnce(fd_, out + done, size - done);
    if (got < 0) {
      return Status::Source;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status Replacement::Write(const void *data, std::size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const std::int64_t put = WriteOnce(file_.fd(), bytes, size);
    // A count of zero is a failure too: it would leave `size` unchanged and the loop would never
    // end.
    if (put <= 0) {
      return Status::Destination;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return Status::Ok;
}

Status ReadFullyAt(int fd, std::uint8_t *out, std::size_t size, std::uint64_t offset) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::int64_t got = ReadAtOnce(fd, out + done, size - done, offset + done);
    // Each pass moves the place in memory and the offset by the same count: if 60 of 100 bytes at
    // offset 1000 arrive, the next call asks for 40 at 1060. A zero means the file ended early,
    // which is a fault of its contents, not of the read.
    if (got <= 0) {
      return got == 0 ? Status::Format : Status::Source;
    }
    done += static_cast<std::size_t>(got);
  }
  return Status::Ok;
}

Status WriteFullyAt(int fd, const std::uint8_t *data, std::size_t size,
                    std::uint64_t offset) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::int64_t put = WriteAtOnce(fd, data + done, size - done, offset + done);
    if (put <= 0) {
      return Status::Destination;
    }
    done += static_cast<std::size_t>(put);
  }
  return Status::Ok;
}

std::optional<std::string> TemporaryName(const std::string &prefix) {
  std::array<std::uint8_t, 8> salt{};
  if (!RandomBytes(salt.data(), salt.size())) {
    return std::nullopt;
  }
  const std::string owner = TemporaryOwnerTag();
  // The owner's dash is added only with an owner, so an empty tag leaves no double dash. The 8
  // salt bytes become 16 hex digits.
  return prefix + ".vantorell-" + (owner.empty() ? "" : owner + "-") + HexEncode(salt) + ".tmp";
}

Replacement::Replacement(File file, std::string temporary, std::string target) noexcept
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)) {}

Replacement::Replacement(Replacement &&other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)), committed_(other.committed_), exclusive_(other.exclusive_),
      stream_(other.stream_), fresh_(other.fresh_), sync_(other.sync_), names_(other.names_),
      slot_(other.slot_) {
  // Discard() does nothing once this is set, so the old object's destructor cannot remove the file
  // or the recorded name that the new object now holds.
  other.committed_ = true; // the moved-from object owns no temporary file
  other.slot_ = -1;
}

Replacement::~Replacement() {
  Discard();
}

void Replacement::Record(const std::string &name) noexcept {
  if (names_ != nullptr) {
    slot_ = names_->Add(name.c_str());
  }
}

void Replacement::Forget() noexcept {
  if (names_ != nullptr) {
    names_->Remove(slot_);
  }
  slot_ = -1;
}

// Cleans up at most once, and not after a commit. The name is forgotten only after the file is
// removed, so that a signal handler arriving in between still finds it recorded.
void Replacement::Discard() noexcept {
  if (!committed_) {
    // The caller reads the reason for the failure after this cleanup.
    const SystemErrorKeeper keep;
    file_ = File(); // an unnamed temporary file vanishes with its descriptor
    if (!temporary_.empty()) {
      RemoveFile(temporary_.c_str());
    }
    Forget();
    committed_ = true;
  }
}

} // namespace vantorell::platform
