// libFuzzer target for the mapping of Windows paths onto the host. Any text is normalised and
// mapped; the properties:
//  - a normalised path is "X:\" plus components, none of them "." or "..", none holding a character
//    a name cannot hold, and normalising it again gives it back unchanged;
//  - a mapped path never leaves the system root's folder of its drive, and names the host's own tree
//    (drive Z) only when the text itself names drive Z; it holds no zero byte and no "."/".."
//    component that the host would resolve;
//  - the host path of a drive path maps back to the same Windows path (letter case aside).
#include <cwctype>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

// Bytes below 0x80 stand for themselves; the others pick pieces that paths are made of, so that
// short inputs reach drives, prefixes and odd components.
const wchar_t* const kPieces[] = {
    L"\\",
    L"/",
    L"..",
    L".",
    L"C:",
    L"Z:",
    L"\\\\?\\",
    L"\\\\.\\",
    L"CON",
    L"NUL",
    L"COM1",
    L"UNC\\",
    L"Program Files",
    L"WINDOWS",
    L"system32",
    L"\u00C9t\u00E9",
    L"\U0001F600",
    L"\xD800",
    L"..\\..\\",
    L"d:",
    L"c:\\",
    L"...",
    L".. ",
    L"\u0130",
    L"\u212A",
    L"windows\\SYSTEM32\\..",
    L"\\\\server\\share",
    L"::$DATA",
    L"y:",
    L"\x7F",
    L"\uFF0E\uFF0E",
    L"\\\\?\\UNC\\",
};

std::wstring PathText(const uint8_t* data, size_t size) {
  std::wstring out;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
    } else if (b < 0x80 + std::size(kPieces)) {
      out += kPieces[b - 0x80];
    } else {
      out += static_cast<wchar_t>(b);
    }
  }
  return out;
}

bool IsDriveLetter(wchar_t c) { return c >= L'A' && c <= L'Z'; }

void CheckNormalized(const std::wstring& norm) {
  FUZZ_CHECK(norm.size() >= 3 && IsDriveLetter(norm[0]) && norm[1] == L':' && norm[2] == L'\\',
             "normalised path without a drive root");
  FUZZ_CHECK(norm.find(L'/') == std::wstring::npos, "a forward slash survived normalisation");
  if (norm.size() > 3) {
    FUZZ_CHECK(norm.back() != L'\\', "normalised path ends in a separator");
    size_t at = 2;
    while (at < norm.size()) {
      const size_t end = std::min(norm.find(L'\\', at + 1), norm.size());
      const std::wstring part = norm.substr(at + 1, end - at - 1);
      FUZZ_CHECK(!part.empty() && part != L"." && part != L"..", "empty, \".\" or \"..\" component");
      FUZZ_CHECK(part.find_first_of(L"<>\"|?*:") == std::wstring::npos, "invalid character in a component");
      at = end;
    }
  }
  std::wstring again;
  FUZZ_CHECK(plat::NormalizeWindowsPath(norm, again) && again == norm, "normalisation is not idempotent");
}

// Whether the text names drive Z itself ("Z:...", "\\?\Z:...").
bool NamesDriveZ(const std::wstring& text) {
  std::wstring t = text;
  if (t.size() >= 4 && (t[0] == L'\\' || t[0] == L'/') && (t[1] == L'\\' || t[1] == L'/') && t[2] == L'?' &&
      (t[3] == L'\\' || t[3] == L'/')) {
    t.erase(0, 4);
  }
  return t.size() >= 2 && (t[0] == L'Z' || t[0] == L'z') && t[1] == L':';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzzkit::Sysroot();
  fuzzkit::WriteHost(root + "/c/Program Files/Vuzori/Agent/ovraconf.ini", "[a]\r\n");
  fuzzkit::WriteHost(root + "/c/Windows/win.ini", "");
  fuzzkit::WriteHost(root + "/d/data/file.txt", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string& root = fuzzkit::Sysroot();
  const std::wstring text = PathText(data, size);

  std::wstring norm;
  const bool normalized = plat::NormalizeWindowsPath(text, norm);
  if (normalized) CheckNormalized(norm);

  std::string host;
  if (!plat::MapPath(text, host)) return 0;
  FUZZ_CHECK(normalized, "mapped a path that does not normalise");
  FUZZ_CHECK(host.find('\0') == std::string::npos, "host path holds a zero byte: " + host);
  if (norm[0] == L'Z') {
    FUZZ_CHECK(NamesDriveZ(text), "reached the host's tree without naming drive Z");
    FUZZ_CHECK(fuzzkit::IsBelow(host, ""), "host path with a \".\" or \"..\" component: " + host);
  } else {
    const std::string drive = root + "/" + static_cast<char>(std::towlower(norm[0]));
    FUZZ_CHECK(fuzzkit::IsBelow(host, drive), "left the drive's folder: " + host);
  }
  // A Z: path into the system root is another name of a drive path: only drive paths map back.
  if (norm[0] == L'Z') return 0;
  const std::wstring back = plat::HostToWindowsPath(host);
  FUZZ_CHECK(plat::EqualsNoCase(back, norm), "host path does not map back to " + plat::WideToUtf8Lossy(norm) +
                                                 " but to " + plat::WideToUtf8Lossy(back));
  return 0;
}
