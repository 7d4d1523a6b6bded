// libFuzzer target for zip extraction. The first input byte picks the extraction (every entry into
// a folder; the first entry into a file; the console's extraction of every entry, relative to the
// current folder, with or without the stored folders and with an overwrite question nobody
// answers); the rest is the archive. Properties:
//  - nothing is written outside the target folder, whatever the entry names say;
//  - an entry that did not come out whole leaves no target file behind;
//  - every file extracted by name is named by an entry that stays inside the folder.
#include <filesystem>
#include <set>
#include <string>

#include "agent/core/ziparchive.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kArchive[] = L"C:\\zip\\in.zip";
constexpr wchar_t kFolder[] = L"C:\\zip\\out";

std::string Host(const char* relative) { return fuzzkit::Sysroot() + "/c/zip/" + relative; }

// An entry name as the relative host path it reaches: either separator; trailing dots and blanks
// are no part of a component, as on the system the archives are made for; empty and "."
// components name the folder they are in.
std::string Folded(const std::string& name) {
  std::string out;
  size_t at = 0;
  while (at <= name.size()) {
    const size_t end = std::min(name.find_first_of("/\\", at), name.size());
    std::string part = name.substr(at, end - at);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) out += (out.empty() ? "" : "/") + part;
    at = end + 1;
  }
  return out;
}

// Every extracted file below the folder is named by an entry (after the separators are read as
// the system reads them).
void CheckNamedByEntries(unzFile archive, const std::string& out) {
  std::set<std::string> names;
  if (unzGoToFirstFile(archive) == UNZ_OK) {
    do {
      char name[512];
      unz_file_info64 info;
      if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
      names.insert(Folded(name));
    } while (unzGoToNextFile(archive) == UNZ_OK);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = fs::relative(it->path(), out).string();
    bool named = false;
    for (const auto& n : names) {
      // The path mapping matches names without regard to case.
      if (plat::EqualsNoCase(plat::Utf8ToWideLossy(n), plat::Utf8ToWideLossy(relative))) named = true;
    }
    FUZZ_CHECK(named, "extracted a file no entry names: " + relative);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  static FILE* noAnswers = std::fopen("/dev/null", "r");
  ziparchive::SetAnswerInput(noAnswers);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  fuzzkit::ResetFolder(Host(""));
  fuzzkit::WriteHost(Host("in.zip"), std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  fs::create_directories(Host("out"));
  const std::string out = Host("out");
  const fuzzkit::WriteFence fence({out});

  switch (data[0] % 4) {
    case 0: {
      ExtractArchiveW(kArchive, kFolder);
      char narrow[MAX_PATH];
      if (!ziparchive::NarrowPath(kArchive, narrow)) return 0;
      if (unzFile archive = ziparchive::OpenArchive(narrow)) {
        CheckNamedByEntries(archive, out);
        unzClose(archive);
      }
      break;
    }
    case 1: {
      const bool ok = ExtractFirstEntryW(kArchive, L"C:\\zip\\out\\first.bin");
      if (!ok) FUZZ_CHECK(!fuzzkit::HostExists(out + "/first.bin"), "a failed extraction left its target behind");
      break;
    }
    default: {
      char narrow[MAX_PATH];
      if (!ziparchive::NarrowPath(kArchive, narrow)) return 0;
      unzFile archive = ziparchive::OpenArchive(narrow);
      if (archive == nullptr) return 0;
      FUZZ_CHECK(SetCurrentDirectoryW(kFolder), "cannot enter the target folder");
      const int keepNoFolders = data[0] & 4 ? 1 : 0;
      const int overwriteAll = data[0] & 8 ? 1 : 0;
      ExtractAllEntries(archive, keepNoFolders, overwriteAll, nullptr);
      FUZZ_CHECK(SetCurrentDirectoryW(L"C:\\"), "cannot leave the target folder");
      if (!keepNoFolders) CheckNamedByEntries(archive, out);
      unzClose(archive);
      break;
    }
  }
  return 0;
}
