// The parts of the file layer that every platform shares.
#include "platform/file.hpp"

namespace vantorell::platform {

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
    if (put <= 0) {
      return Status::Destination;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return Status::Ok;
}

Result<std::string> ReadPrivateFile(const char *path, std::size_t max_size, Status refusal) {
  auto opened = OpenPrivateFile(path);
  if (!opened.ok() || opened->size > max_size) {
    return refusal;
  }
  std::string contents(max_size + 1, '\0');
  auto got = opened->file.ReadUpTo(contents.data(), contents.size());
  if (!got.ok() || got.value() > max_size) {
    return refusal;
  }
  contents.resize(got.value());
  return contents;
}

Replacement::Replacement(File file, std::string temporary, std::string target) noexcept
    : file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)) {}

Replacement::Replacement(Replacement &&other) noexcept
    : file_(std::move(other.file_)), temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)), committed_(other.committed_) {
  other.committed_ = true; // the moved-from object owns no temporary file
}

Replacement::~Replacement() {
  Discard();
}

void Replacement::Discard() noexcept {
  if (!committed_) {
    file_ = File();
    RemoveFile(temporary_.c_str());
    committed_ = true;
  }
}

} // namespace vantorell::platform
