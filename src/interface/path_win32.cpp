// Windows paths become UTF-8 like everywhere else; the file layer turns them
// back into UTF-16 for the wide functions, so no name depends on the ANSI
// code page.
#include <new>
#include <string_view>

#include "common/utf.hpp"
#include "interface/path.hpp"

namespace vantorell {

Status NarrowPath(const vantorell_char16 *wide, PathBuffer &out) noexcept {
  if (wide == nullptr) {
    return Status::Argument;
  }
  std::size_t length = 0;
  while (length <= kMaxPathUnits && wide[length] != L'\0') {
    ++length;
  }
  if (length > kMaxPathUnits) {
    return Status::Argument;
  }
  try {
    const std::u16string units(wide, wide + length);
    out.assign(3 * length, '\0'); // a unit takes at most 3 bytes, a pair 4
    const auto used = Utf16ToUtf8(units, out);
    if (!used) {
      return Status::Argument;
    }
    out.resize(*used);
  } catch (const std::bad_alloc &) {
    return Status::Memory;
  }
  return Status::Ok;
}

} // namespace vantorell
