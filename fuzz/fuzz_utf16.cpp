// A UTF-16 path either converts to valid UTF-8 that converts back to the same
// units, or is refused; the exports' narrow path agrees with the converter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/utf.hpp"
#include "interface/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vantorell;
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  std::vector<char> out(units.size() * 3);
  const auto used = Utf16ToUtf8(units, out);
  if (used) {
    const auto back = Utf8ToUtf16(std::string_view(out.data(), *used));
    if (!back || *back != units) {
      std::abort();
    }
  }
  // The narrow path stops at the first zero unit and holds at most 4095 bytes.
  const std::u16string terminated = units + u'\0';
  PathBuffer path;
  const Status status =
      NarrowPath(reinterpret_cast<const vantorell_char16 *>(terminated.c_str()), path);
  const std::u16string prefix(terminated.c_str());
  std::vector<char> expected(prefix.size() * 3 + 1);
  const auto length = Utf16ToUtf8(prefix, expected);
  const bool fits = length && *length < kPathBufferSize;
  if ((status == Status::Ok) != fits) {
    std::abort();
  }
  if (fits && (std::memcmp(path.data(), expected.data(), *length) != 0 || path[*length] != '\0')) {
    std::abort();
  }
  return 0;
}
