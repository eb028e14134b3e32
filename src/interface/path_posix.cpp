#include <string_view>

#include "common/utf.hpp"
#include "interface/path.hpp"

namespace vantorell {

Status NarrowPath(const vantorell_char16 *wide, PathBuffer &out) noexcept {
  if (wide == nullptr) {
    return Status::Argument;
  }
  // Every unit takes at least one byte, so a longer scan could only fail.
  std::size_t length = 0;
  while (length < kPathBufferSize && wide[length] != u'\0') {
    ++length;
  }
  if (length == kPathBufferSize) {
    return Status::Argument;
  }
  const auto used =
      Utf16ToUtf8(std::u16string_view(wide, length), std::span(out.data(), out.size() - 1));
  if (!used) {
    return Status::Argument;
  }
  out[*used] = '\0';
  return Status::Ok;
}

} // namespace vantorell
