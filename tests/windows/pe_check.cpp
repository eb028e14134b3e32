// Reads Vantorell.dll as a PE file (PE32 or PE32+) and checks its machine,
// exports, imports and resources against the project's version.
// Usage: pe_check Vantorell.dll x86_64|i686 MAJOR.MINOR.PATCH.TWEAK
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The whole file, loaded once by main; the readers below take file offsets into it, not RVAs.
std::vector<std::uint8_t> image;
int passed = 0, failed = 0;

// Counts a result and carries on after a failure, so one run reports every check it reaches; main
// turns a nonzero failed count into exit status 1.
void Check(bool ok, const std::string &what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Reads a little-endian 16-bit value. The throw is what lets main report a truncated file as a
// failed check, so header fields should be read through here or U32 rather than by indexing the
// image.
std::uint32_t U16(std::size_t at) {
  if (at + 2 > image.size())
    throw std::out_of_range("read past the file");
  return image[at] | image[at + 1] << 8;
}
// U16 returns an unsigned 32-bit value, so shifting the upper half by 16 cannot overflow a signed
// int even when the top bit is set.
std::uint32_t U32(std::size_t at) {
  return U16(at) | U16(at + 2) << 16;
}

// One section's place in memory (rva, size) and the file offset of its first byte (raw).
struct Section {
  std::uint32_t rva, size, raw;
};
// Filled by main from the section headers; until then Offset finds nothing and throws.
std::vector<Section> sections;

// Turns an address in the loaded image into a file offset. With a section at rva 0x1000, size
// 0x200 and raw 0x400, RVA 0x1010 gives 0x10 + 0x400 = 0x410; the end address 0x1200 is already
// outside.
std::size_t Offset(std::uint32_t rva) {
  for (const Section &s : sections) {
    if (rva >= s.rva && rva < s.rva + s.size)
      return rva - s.rva + s.raw;
  }
  throw std::out_of_range("RVA outside every section");
}

// Reads up to the zero byte. The bounds-checked at() in the condition throws if the file ends
// first, and so covers the unchecked index in the body.
std::string CString(std::size_t at) {
  std::string out;
  while (image.at(at) != 0)
    out += static_cast<char>(image[at++]);
  return out;
}

// For counted strings: reads exactly the given number of UTF-16 units, zeros included.
std::u16string WString(std::size_t at, std::size_t units) {
  std::u16string out;
  for (std::size_t i = 0; i < units; ++i)
    out += static_cast<char16_t>(U16(at + 2 * i));
  return out;
}

// For terminated strings: the zero unit is not part of the result, so callers that step over the
// string add 1 to its size.
std::u16string ZWString(std::size_t at) {
  std::u16string out;
  for (; U16(at) != 0; at += 2)
    out += static_cast<char16_t>(U16(at));
  return out;
}

// Cuts each unit down to one char, which keeps ASCII text intact but not other characters; the
// strings compared here are ASCII.
std::string Narrow(const std::u16string &s) {
  return std::string(s.begin(), s.end());
}

// The resource tree: type -> name -> language -> data. Returns the data's
// file offset and size for a type given by number or by name.
std::size_t resource_base = 0;
// One row of a resource directory. Either id is set or name holds the text, and target is an
// offset from resource_base to a further directory or, when directory is false, to a data entry.
struct Entry {
  std::optional<std::uint32_t> id;
  std::u16string name;
  std::uint32_t target;
  bool directory;
};
std::vector<Entry> Entries(std::size_t dir) {
  std::vector<Entry> out;
  // The header counts named and numbered entries separately; both kinds follow it in a single
  // array of 8-byte rows.
  const std::uint32_t count = U16(dir + 12) + U16(dir + 14);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = dir + 16 + 8 * i;
    const std::uint32_t name = U32(e), target = U32(e + 4);
    // The top bit of the target marks a subdirectory and the rest is the offset: 0x80000018 means
    // a directory 0x18 bytes after resource_base.
    Entry entry{std::nullopt, u"", target & 0x7fffffffu, (target & 0x80000000u) != 0};
    if (name & 0x80000000u) {
      // A named entry points to a 16-bit length followed by that many UTF-16 units, with no
      // terminator to rely on.
      const std::size_t at = resource_base + (name & 0x7fffffffu);
      entry.name = WString(at + 2, U16(at));
    } else {
      entry.id = name;
    }
    out.push_back(entry);
  }
  return out;
}

// Descends the three levels and returns the first language found, or nothing when the type or id
// is absent. The type name counts only when type_id is empty. Needs resource_base to be set.
std::optional<std::pair<std::size_t, std::uint32_t>> Resource(std::optional<std::uint32_t> type_id,
                                                              const std::u16string &type_name,
                                                              std::uint32_t id,
                                                              std::uint32_t *lang) {
  for (const Entry &type : Entries(resource_base)) {
    if (!(type_id ? type.id == type_id : type.name == type_name) || !type.directory)
      continue;
    for (const Entry &name : Entries(resource_base + type.target)) {
      // An entry with a text name has an empty id, which never equals a number, so it is passed
      // over.
      if (name.id != id || !name.directory)
        continue;
      for (const Entry &language : Entries(resource_base + name.target)) {
        if (lang)
          *lang = language.id.value_or(0);
        const std::size_t data = resource_base + language.target;
        // Unlike the offsets inside the tree, the data entry holds an RVA, so it must go through
        // Offset.
        return std::pair(Offset(U32(data)), U32(data + 4));
      }
    }
  }
  return std::nullopt;
}

std::size_t Align4(std::size_t v) {
  return (v + 3) & ~std::size_t{3};
}

// Walks a VS_VERSIONINFO block and collects every String value by key.
void VersionStrings(std::size_t at, std::size_t end, std::map<std::string, std::string> &out,
                    std::map<std::string, std::uint32_t> &vars) {
  // Each block starts with three 16-bit fields (length, value length, type), and its key begins at
  // byte 6.
  while (at + 6 < end) {
    const std::size_t length = U16(at), value_length = U16(at + 2), type = U16(at + 4);
    // A zero length would leave the position where it is and loop forever.
    if (length == 0)
      break;
    const std::u16string key = ZWString(at + 6);
    // The value starts at the next 4-byte boundary after the key and its terminator. Rounding is
    // done on file offsets, so it relies on the resource itself starting at a multiple of 4.
    std::size_t value = Align4(at + 6 + 2 * (key.size() + 1));
    const std::string k = Narrow(key);
    // Containers: the two file-info blocks and the string tables inside the
    // first, whose keys are a language and code page in 8 hex digits.
    const bool string_table =
        k.size() == 8 && k.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (k == "StringFileInfo" || k == "VarFileInfo" || string_table) {
      // A container's children lie where a value would, and end with the container's own length.
      // Containers are tested before type 1 because they may be marked as text too.
      VersionStrings(value, at + length, out, vars);
    } else if (k == "Translation") {
      vars[k] = U32(value);
    } else if (type == 1) {
      // For text the value length counts UTF-16 units, not bytes, and may include the terminator,
      // which is trimmed so that the result compares equal to a plain string. An empty value is
      // still recorded under its key.
      std::u16string text = WString(value, value_length);
      while (!text.empty() && text.back() == 0)
        text.pop_back();
      out[k] = Narrow(text);
    }
    // The length leaves out the padding before the next sibling, hence the rounding.
    at = Align4(at + length);
  }
}

// "1.0.0.1" -> {1, 0, 0, 1}, or nothing when it is not four numbers.
std::optional<std::array<std::uint32_t, 4>> ParseVersion(const std::string &text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The last part runs to the end of the text, so "1.0.0.1.2" leaves "1.2" there and is refused
    // for its dot, while "1.0.0" finds no third dot. The limit of five digits keeps stoul from
    // overflowing.
    const std::size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string::npos || end == at || end - at > 5 ||
        text.find_first_not_of("0123456789", at) < end) {
      return std::nullopt;
    }
    parts[i] = static_cast<std::uint32_t>(std::stoul(text.substr(at, end - at)));
    at = end + 1;
  }
  return parts;
}

} // namespace

int main(int argc, char **argv) {
  const std::string arch = argc == 4 ? argv[2] : "";
  const auto project_version = argc == 4 ? ParseVersion(argv[3]) : std::nullopt;
  // The arguments are read only when there are exactly three; otherwise arch and version stay
  // empty and end here with status 2, apart from the 1 for failed checks.
  if ((arch != "x86_64" && arch != "i686") || !project_version) {
    std::fprintf(stderr, "usage: pe_check FILE.dll x86_64|i686 MAJOR.MINOR.PATCH.TWEAK\n");
    return 2;
  }
  const bool pe32_plus = arch == "x86_64";
  const auto [major, minor, patch, tweak] = *project_version;
  const std::string version_text = std::to_string(major) + ", " + std::to_string(minor) + ", " +
                                   std::to_string(patch) + ", " + std::to_string(tweak);
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened leaves the image empty, and the first read below then throws and
  // is reported.
  image.assign(std::istreambuf_iterator<char>(in), {});
  try {
    const std::size_t pe = U32(0x3c);
    Check(U32(pe) == 0x00004550, "PE signature");
    const std::size_t coff = pe + 4;
    Check(U16(coff) == (pe32_plus ? 0x8664u : 0x14cu), "machine " + arch);
    Check((U16(coff + 18) & 0x2000) != 0, "the file is a DLL");
    const std::size_t optional = coff + 20;
    Check(U16(optional) == (pe32_plus ? 0x20bu : 0x10bu), pe32_plus ? "PE32+" : "PE32");
    // The data directories follow the optional header's fields, whose image
    // base and stack sizes are 8 bytes wide in PE32+ and 4 in PE32.
    const std::size_t dirs = optional + (pe32_plus ? 112 : 96);
    for (std::uint32_t i = 0, at = static_cast<std::uint32_t>(optional + U16(coff + 16));
         i < U16(coff + 2); ++i, at += 40) {
      // The larger of the virtual and raw sizes is taken, so an RVA resolves whichever of the two
      // is the smaller. Must run before the first call of Offset.
      sections.push_back({U32(at + 12), std::max(U32(at + 8), U32(at + 16)), U32(at + 20)});
    }

    // Exports: exactly BMPEncrypt at ordinal 1 and BMPDecrypt at ordinal 2.
    const std::size_t exports = Offset(U32(dirs));
    const std::uint32_t base = U32(exports + 16), functions = U32(exports + 20),
                        names = U32(exports + 24);
    Check(base == 1 && functions == 2 && names == 2, "two exports, ordinal base 1");
    std::map<std::string, std::uint32_t> ordinals;
    for (std::uint32_t i = 0; i < names; ++i) {
      // Two lookups: the name table's own RVA, then the RVA it holds for the i-th name.
      const std::string name = CString(Offset(U32(Offset(U32(exports + 32)) + 4 * i)));
      // The ordinal table runs parallel to the names and holds indexes without the base: index 1
      // with base 1 is ordinal 2.
      ordinals[name] = base + U16(Offset(U32(exports + 36)) + 2 * i);
    }
    Check(ordinals == std::map<std::string, std::uint32_t>{{"BMPDecrypt", 2}, {"BMPEncrypt", 1}},
          "BMPEncrypt @1 and BMPDecrypt @2 by name");

    // Imports: system DLLs only, so the DLL stands alone.
    for (std::size_t imp = Offset(U32(dirs + 8)); U32(imp + 12) != 0; imp += 20) {
      std::string dll = CString(Offset(U32(imp + 12)));
      for (char &c : dll)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::printf("imports %s\n", dll.c_str());
      Check(dll.find("libgcc") == std::string::npos && dll.find("libstdc++") == std::string::npos &&
                dll.find("winpthread") == std::string::npos,
            "no MinGW runtime DLL: " + dll);
    }

    // Resources.
    resource_base = Offset(U32(dirs + 16));
    std::uint32_t lang = 0;
    const auto version = Resource(16u, u"", 1, &lang);
    Check(version.has_value(), "a version record");
    if (version) {
      const std::size_t at = version->first;
      const std::size_t fixed = Align4(at + 6 + 2 * (ZWString(at + 6).size() + 1));
      Check(Narrow(ZWString(at + 6)) == "VS_VERSION_INFO", "VS_VERSION_INFO");
      Check(U32(fixed) == 0xfeef04bd, "fixed file info");
      const std::uint32_t ms = major << 16 | minor, ls = patch << 16 | tweak;
      Check(U32(fixed + 8) == ms && U32(fixed + 12) == ls, "file version " + std::string(argv[3]));
      Check(U32(fixed + 16) == ms && U32(fixed + 20) == ls,
            "product version " + std::string(argv[3]));
      Check(U32(fixed + 36) == 2, "file type: dynamic-link library");
      std::map<std::string, std::string> strings;
      std::map<std::string, std::uint32_t> vars;
      // The root block's value is the fixed info; its children start after that, rounded up, and
      // end at the root's length.
      VersionStrings(Align4(fixed + U16(at + 2)), at + U16(at), strings, vars);
      const std::map<std::string, std::string> expected = {
          {"FileDescription", "Vantorell DLL"},
          {"InternalName", "Vantorell"},
          {"OriginalFilename", "Vantorell.DLL"},
          {"ProductName", "Vantorell Dynamic Link Library"},
          {"FileVersion", version_text},
          {"ProductVersion", version_text},
          {"CompanyName", ""},
          {"LegalTrademarks", ""},
          {"OLESelfRegister", ""}};
      for (const auto &[key, value] : expected) {
        // The count comes first so that a missing key fails even where the expected value is
        // empty; indexing alone would create an empty string and match.
        Check(strings.count(key) == 1 && strings[key] == value, "version string " + key);
      }
      Check(vars["Translation"] == (1200u << 16 | 0x0409u), "US English, code page 1200");
    }
    // String tables hold blocks of 16 numbered from 1, so string 101 is in block 101 / 16 + 1 = 7,
    // at position 101 % 16 = 5.
    const auto strings = Resource(6u, u"", 101 / 16 + 1, nullptr);
    Check(strings.has_value(), "a string table");
    if (strings) {
      std::size_t at = strings->first;
      std::u16string found;
      for (int i = 0; i < 16; ++i) {
        const std::size_t length = U16(at);
        if (i == 101 % 16)
          found = WString(at + 2, length);
        // Strings are packed by length without terminators, so each earlier one must be stepped
        // over; an unused slot is just a zero length of 2 bytes.
        at += 2 + 2 * length;
      }
      Check(Narrow(found) == "Windows sockets initialization failed.", "string 101");
    }
    const auto typelib = Resource(std::nullopt, u"TYPELIB", 1, nullptr);
    Check(typelib.has_value(), "TYPELIB resource 1");
    if (typelib) {
      const std::size_t at = typelib->first;
      Check(std::string(image.begin() + static_cast<long>(at),
                        image.begin() + static_cast<long>(at) + 4) == "MSFT",
            "type library signature MSFT");
      Check(U32(at + 24) == 1, "type library version 1.0");
      Check(U32(at + 32) == 0, "no type descriptions");
      const std::string body(image.begin() + static_cast<long>(at),
                             image.begin() + static_cast<long>(at + typelib->second));
      Check(body.find("Vantorell") != std::string::npos, "library record named Vantorell");
    }
  } catch (const std::exception &error) {
    // Checks made before the throw keep their counts; those after it are not run, and this failure
    // makes the exit status 1.
    Check(false, std::string("malformed PE: ") + error.what());
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
