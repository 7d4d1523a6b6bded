// libFuzzer target for profile (INI) files. The input is a file's bytes followed by a few edits
// (set a key, delete a key, delete a section, replace a section). Properties, after every edit:
//  - what was written reads back: a key's value as the readers give it (blanks around it and one
//    pair of quotes removed), a replaced section's lines, a deleted key or section as missing;
//  - every other key of the file reads as before, and the file keeps its encoding;
//  - a refused edit leaves the file's bytes as they were;
//  - nothing but the file's own folder is written;
//  - a value copied into a short buffer is the value's start, terminated, and says so.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/profile/ini_document.h"
#include "platform/profile/profile.h"
#include "platform/profile/profile_core.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

using plat::profile::ProfileList;
using plat::profile::TrimIniBlanks;

constexpr wchar_t kFile[] = L"C:\\ini\\Settings.ini";
constexpr size_t kMaxKeys = 64;  // keys compared around each edit
constexpr wchar_t kMissing[] = L"\x1F(missing)";

std::string HostFile() { return fuzzkit::Sysroot() + "/c/ini/Settings.ini"; }

// Text for names and values: bytes stand for themselves, a few stand for characters that matter
// to the format or to its encodings. No zero: the functions take terminated texts.
std::wstring Text(FuzzedDataProvider& in, size_t maxLength) {
  static const wchar_t kSpecial[] = {L'[',  L']',  L'=',      L';',      L'"',          L'\'',     L' ',  L'\t',
                                     L'\r', L'\n', L'\u00E9', L'\u20AC', L'\U0001F600', L'\xD800', L'\v', L'\uFEFF'};
  std::wstring out;
  const std::string bytes = in.ConsumeRandomLengthString(maxLength);
  for (const unsigned char b : bytes) {
    if (b == 0) continue;
    out += b >= 0xF0 ? kSpecial[b - 0xF0] : static_cast<wchar_t>(b);
  }
  return out;
}

std::string Utf8(std::wstring_view s) { return plat::WideToUtf8Lossy(s); }

// Every readable key of the file: (section, key) -> value, as the readers see them.
using Snapshot = std::vector<std::pair<std::pair<std::wstring, std::wstring>, std::wstring>>;

Snapshot Read() {
  Snapshot out;
  const ProfileList sections = plat::profile::ReadSectionNames(kFile);
  for (const auto& section : sections.items) {
    const ProfileList keys = plat::profile::ReadKeyNames(section.c_str(), kFile);
    for (const auto& key : keys.items) {
      // A name with a zero inside cannot be asked for: callers pass terminated texts.
      if (section.find(L'\0') != std::wstring::npos || key.find(L'\0') != std::wstring::npos) continue;
      if (out.size() == kMaxKeys) return out;
      out.push_back(
          {{section, key}, plat::profile::ReadProfileString(section.c_str(), key.c_str(), kMissing, kFile).text});
    }
  }
  return out;
}

bool Same(std::wstring_view a, std::wstring_view b) { return plat::EqualsNoCase(TrimIniBlanks(a), TrimIniBlanks(b)); }

// What the readers make of a value that was written.
std::wstring AsRead(std::wstring_view v) {
  v = TrimIniBlanks(v);
  if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::wstring(v);
}

// The entry lines of a replaced section as the section's lines come back: names and values
// trimmed, comments left out.
std::vector<std::wstring> AsListed(const std::vector<std::wstring>& lines) {
  std::vector<std::wstring> out;
  for (const auto& line : lines) {
    const std::wstring_view t = TrimIniBlanks(line);
    if (t.empty() || t[0] == L';') continue;
    const size_t eq = t.find(L'=');
    if (eq == std::wstring_view::npos) {
      out.emplace_back(t);
    } else {
      out.push_back(std::wstring(TrimIniBlanks(t.substr(0, eq))) + L"=" +
                    std::wstring(TrimIniBlanks(t.substr(eq + 1))));
    }
  }
  return out;
}

plat::profile::IniEncoding EncodingOf(const std::string& bytes) { return plat::profile::IniDocument(bytes).encoding(); }

// Keys other than the edited ones read as before.
void CheckOthers(const Snapshot& before, const Snapshot& after, const std::wstring& section, const std::wstring* key,
                 const char* edit) {
  std::map<std::pair<std::wstring, std::wstring>, std::wstring> now;
  for (const auto& entry : after) now.insert(entry);
  for (const auto& [name, value] : before) {
    if (Same(name.first, section) && (key == nullptr || Same(name.second, *key))) continue;
    const std::wstring read =
        plat::profile::ReadProfileString(name.first.c_str(), name.second.c_str(), kMissing, kFile).text;
    FUZZ_CHECK(read == value, std::string(edit) + " changed [" + Utf8(name.first) + "] " + Utf8(name.second) +
                                  " from \"" + Utf8(value) + "\" to \"" + Utf8(read) + "\"");
  }
}

void CheckShortBuffer(const std::wstring& section, const std::wstring& key, const std::wstring& full, DWORD size) {
  std::vector<WCHAR> buffer(size + 1, L'\x7F');
  const DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", buffer.data(), size, kFile);
  FUZZ_CHECK(n < size && buffer[n] == L'\0' && buffer[size] == L'\x7F', "short buffer overrun or unterminated");
  FUZZ_CHECK(std::wstring(buffer.data(), n) == full.substr(0, n), "short buffer holds another text");
  FUZZ_CHECK(n == full.size() || n == size - 1, "short buffer cut at the wrong place");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  const std::string folder = fuzzkit::Sysroot() + "/c/ini";
  fuzzkit::ResetFolder(folder);
  const std::string original = in.ConsumeRandomLengthString(4096);
  const bool exists = in.ConsumeBool();
  if (exists) fuzzkit::WriteHost(HostFile(), original);
  const fuzzkit::WriteFence fence({folder});

  for (int step = 0; step < 4 && in.remaining_bytes() > 0; ++step) {
    const Snapshot before = Read();
    const std::string bytesBefore = fuzzkit::ReadHost(HostFile());
    const bool existed = fuzzkit::HostExists(HostFile());
    const int kind = in.ConsumeIntegralInRange(0, 3);
    const std::wstring section = Text(in, 24);
    const std::wstring key = Text(in, 24);
    const std::wstring value = Text(in, 64);
    bool ok = false;
    switch (kind) {
      case 0: {  // set a key
        ok = WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), kFile);
        if (ok) {
          const std::wstring read =
              plat::profile::ReadProfileString(section.c_str(), key.c_str(), kMissing, kFile).text;
          FUZZ_CHECK(read == AsRead(value), "[" + Utf8(section) + "] " + Utf8(key) + " written as \"" + Utf8(value) +
                                                "\" reads \"" + Utf8(read) + "\"");
          if (!read.empty()) CheckShortBuffer(section, key, read, in.ConsumeIntegralInRange<DWORD>(1, read.size()));
        }
        if (ok) CheckOthers(before, Read(), section, &key, "setting a key");
        break;
      }
      case 1: {  // delete a key
        ok = WritePrivateProfileStringW(section.c_str(), key.c_str(), nullptr, kFile);
        if (ok) {
          const auto read = plat::profile::ReadProfileString(section.c_str(), key.c_str(), L"\x1F", kFile);
          FUZZ_CHECK(read.text == L"\x1F", "a deleted key still reads \"" + Utf8(read.text) + "\"");
          CheckOthers(before, Read(), section, &key, "deleting a key");
        }
        break;
      }
      case 2: {  // delete a section
        ok = WritePrivateProfileStringW(section.c_str(), nullptr, nullptr, kFile);
        if (ok) {
          FUZZ_CHECK(plat::profile::ReadKeyNames(section.c_str(), kFile).items.empty(), "a deleted section has keys");
          CheckOthers(before, Read(), section, nullptr, "deleting a section");
        }
        break;
      }
      default: {  // replace a section's entries with "key=value" lines
        std::vector<std::wstring> lines;
        std::wstring list;
        const int count = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i) {
          std::wstring line = Text(in, 16);
          if (in.ConsumeBool()) line += L"=" + Text(in, 16);
          if (line.empty()) continue;
          lines.push_back(line);
          list += line + L'\0';
        }
        list += L'\0';
        ok = WritePrivateProfileSectionW(section.c_str(), list.c_str(), kFile);
        if (ok) {
          const auto listed = plat::profile::ReadSectionLines(section.c_str(), kFile).items;
          FUZZ_CHECK(listed == AsListed(lines), "[" + Utf8(section) + "] does not list the lines written");
          CheckOthers(before, Read(), section, nullptr, "replacing a section");
        }
        break;
      }
    }
    const std::string bytesAfter = fuzzkit::ReadHost(HostFile());
    if (!ok) FUZZ_CHECK(bytesAfter == bytesBefore, "a refused edit changed the file");
    if (existed && !bytesBefore.empty()) {
      FUZZ_CHECK(EncodingOf(bytesAfter) == EncodingOf(bytesBefore), "the file changed its encoding");
    }
  }
  return 0;
}
