#include <windows.h>

#include "interface/path.hpp"

namespace vantorell {

Status NarrowPath(const vantorell_char16 *wide, PathBuffer &out) noexcept {
  if (wide == nullptr) {
    return Status::Argument;
  }
  const UINT code_page = GetACP();
  BOOL used_default = FALSE;
  // Best-fit mapping could turn a character into a separator or another
  // file's name: every path must convert exactly or be refused.
  const bool utf8 = code_page == CP_UTF8;
  const int written = WideCharToMultiByte(
      CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, wide, -1, out.data(),
      static_cast<int>(out.size()), nullptr, utf8 ? nullptr : &used_default);
  if (written <= 0 || used_default) {
    return Status::Argument;
  }
  return Status::Ok;
}

} // namespace vantorell
