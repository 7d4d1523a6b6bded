// Searches of a folder: FindFirstFileW, FindNextFileW, FindClose.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/file_args.h"
#include "platform/base/file_info.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/base/wildcard.h"

using namespace plat::files;  // the helpers shared by the file calls

namespace {

// The names a search found, taken when it started; each one's details are read when it is handed
// out, so a name deleted in between is skipped.
class SearchObject final : public plat::Object {
 public:
  SearchObject(std::string folder, std::vector<std::string> names)
      : folder_(std::move(folder)), names_(std::move(names)) {}

  // Fills `data` with the next name that still exists; false at the end.
  bool Next(WIN32_FIND_DATAW& data) {
    while (next_ < names_.size()) {
      const std::string& name = names_[next_++];
      const std::string host = name == "." ? folder_ : name == ".." ? HostParent(folder_) : folder_ + "/" + name;
      if (Describe(host, name, data)) return true;
    }
    return false;
  }

 private:
  static bool Describe(const std::string& host, const std::string& name, WIN32_FIND_DATAW& data) {
    struct stat st;
    std::wstring wide;
    if (!StatHost(host, st) || !plat::Utf8ToWide(name, wide) || wide.size() >= MAX_PATH) return false;
    std::memset(&data, 0, sizeof(data));
    data.dwFileAttributes = AttributesOf(host, st);
    data.ftCreationTime = plat::IntToFileTime(CreationTimeOf(host, st));
    data.ftLastAccessTime = plat::IntToFileTime(plat::TimespecTo100ns(st.st_atim));
    data.ftLastWriteTime = plat::IntToFileTime(plat::TimespecTo100ns(st.st_mtim));
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    wide.copy(data.cFileName, wide.size());
    return true;
  }

  const std::string folder_;
  const std::vector<std::string> names_;
  size_t next_ = 0;
};

HANDLE FailSearch(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Dots first, then by name ignoring case, the order the system's file system lists them in.
void SortListing(std::vector<std::string>& names) {
  std::vector<std::pair<std::wstring, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) {
    const bool dots = n == "." || n == "..";
    keyed.emplace_back((dots ? std::wstring(1, L'\0') : std::wstring()) + plat::FoldCase(plat::Utf8ToWideLossy(n)),
                       std::move(n));
  }
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& k : keyed) names.push_back(std::move(k.second));
}

}  // namespace

extern "C" HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) return FailSearch(ERROR_INVALID_PARAMETER);
  const std::wstring_view given(pattern);
  const auto cut = given.find_last_of(L"\\/");
  std::wstring folder;
  std::wstring_view namePattern;
  if (cut != std::wstring_view::npos) {
    folder = std::wstring(given.substr(0, cut + 1));
    namePattern = given.substr(cut + 1);
  } else if (given.size() >= 2 && given[1] == L':') {
    folder = std::wstring(given.substr(0, 2));
    namePattern = given.substr(2);
  } else {
    folder = L".";
    namePattern = given;
  }
  if (namePattern.empty()) return FailSearch(ERROR_FILE_NOT_FOUND);
  // The folder and the name together obey the path-length rule.
  std::string folderHost;
  const size_t room = kMaxPathChars > namePattern.size() + 1 ? kMaxPathChars - namePattern.size() - 1 : 0;
  if (!ResolvePath(folder.c_str(), folderHost, room)) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (!StatHost(folderHost, st) || !S_ISDIR(st.st_mode)) return FailSearch(ERROR_PATH_NOT_FOUND);

  std::vector<std::string> names;
  if (!plat::HasWildcard(namePattern) && namePattern.back() != L'.') {
    // One name: the mapping finds it, whatever its case, without listing the folder.
    std::string host;
    if (plat::MapPath(folder + L"\\" + std::wstring(namePattern), host) && StatHost(host, st)) {
      names.push_back(host.substr(host.rfind('/') + 1));
    }
  } else {
    std::vector<std::string> listing;
    if (plat::GetHostFs().ReadDir(folderHost, listing) != 0) return FailSearch(HostError(errno, folderHost));
    std::wstring normalized;
    if (plat::NormalizeWindowsPath(folder, normalized) && normalized.size() > 3) {
      listing.push_back(".");  // a drive's root folder has neither
      listing.push_back("..");
    }
    for (auto& name : listing) {
      if (plat::MatchesWildcard(namePattern, plat::Utf8ToWideLossy(name))) names.push_back(std::move(name));
    }
    SortListing(names);
  }
  auto search = std::make_shared<SearchObject>(folderHost, std::move(names));
  if (!search->Next(*data)) return FailSearch(ERROR_FILE_NOT_FOUND);
  return plat::InsertHandle(std::move(search));
}

extern "C" BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  auto s = plat::LookupHandleAs<SearchObject>(search);
  if (!s) return FALSE;
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!s->Next(*data)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE search) {
  if (!plat::LookupHandleAs<SearchObject>(search)) return FALSE;
  return plat::RemoveHandle(search) ? TRUE : FALSE;
}
