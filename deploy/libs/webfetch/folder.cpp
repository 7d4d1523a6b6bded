// The module's settings, the download folder and the exports that work on the resume file; the
// protection product's folder, its resume switch and the dial-up guard.
#include <cstring>
#include <string>

#include "agent/core/dialup.h"
#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace webfetch {
namespace {

// The "Path" value here is the product's folder. CFGetNorvalePathW fails without it;
// DownloadFolder needs it only when no folder has been set.
constexpr const wchar_t* kScannerKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr const wchar_t* kQueryKeySettings = L"SOFTWARE\\Norvale\\WebFetch";

// An empty string stays empty, so a missing folder does not turn into the root "\".
void AddBackslash(std::wstring& folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
}

bool ScannerPath(std::wstring& path) {
  wchar_t value[MAX_PATH] = {};
  // One character less than the buffer is offered, so the last one stays zero. RegGetValueW counts
  // the terminator too, so the longest path accepted is 258 characters; a longer one makes the
  // call fail.
  DWORD bytes = sizeof(value) - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kScannerKey, L"Path", RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return false;
  }
  path = value;
  return !path.empty();
}

// The folder of the running program, with its trailing backslash.
bool GetModulePath(std::wstring& folder) {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path that does not fit is reported as n equal to MAX_PATH, so that value is refused along
  // with the failure value 0.
  if (n == 0 || n >= MAX_PATH) return false;
  folder.assign(path, n);
  const size_t slash = folder.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  // Keeps the slash itself: in "C:\App\scan.exe" it is at index 6, and the first 7 characters,
  // "C:\App\", remain.
  folder.resize(slash + 1);
  return true;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A module of the protection product's folder, loaded for one call.
class ProductModule {
 public:
  // Any failure here leaves module_ null. Entry then returns null, so callers need to test only
  // the entry point.
  explicit ProductModule(const wchar_t* name) {
    WCHAR folder[MAX_PATH] = {};
    if (!CFGetNorvalePathW(folder, MAX_PATH)) return;
    std::wstring path = folder;
    AddBackslash(path);
    path += name;
    // With a full path, this flag makes Windows look for the module's own dependencies in the
    // module's folder instead of the running program's.
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  ~ProductModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // A copy would hold the same handle and free it a second time.
  ProductModule(const ProductModule&) = delete;
  ProductModule& operator=(const ProductModule&) = delete;
  // The address is good only while this object lives, so callers keep the object in a local
  // variable until the call through the pointer has returned.
  FARPROC Entry(const char* name) const { return module_ != nullptr ? GetProcAddress(module_, name) : nullptr; }

 private:
  HMODULE module_ = nullptr;
};

// Joins the two names that RPI fills in: "C" and "P" give "SOFTWARE\C\P\Update". The key may
// already be assigned when false is returned for its length, so only the return value tells
// whether it is usable.
bool BuildUpdateKey(std::wstring& key) {
  ProductModule module(L"prodquery.dll");
  using Rpi = BOOL (*)(char*, char*);
  auto rpi = reinterpret_cast<Rpi>(module.Entry("RPI"));
  char company[260] = {};
  char product[260] = {};
  if (rpi == nullptr || !rpi(company, product)) return false;
  company[259] = product[259] = '\0';
  wchar_t wideCompany[260] = {};
  wchar_t wideProduct[260] = {};
  // Zero means the conversion failed. With length -1 the terminator is counted, so an empty name
  // returns 1 and passes.
  if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, company, -1, wideCompany, 260) == 0 ||
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, product, -1, wideProduct, 260) == 0) {
    return false;
  }
  key = std::wstring(L"SOFTWARE\\") + wideCompany + L"\\" + wideProduct + L"\\Update";
  return key.size() <= MAX_PATH - 1;
}

}  // namespace

// Built on the first call and shared by the whole module: folder setting, URL matching, query key,
// cached update key and last error all live in this one object.
ModuleState& State() {
  static ModuleState state;
  return state;
}

void SetLastFailure(DWORD error) { State().lastError = error; }

// Gives the folder with a trailing backslash, so callers append a file name directly. It also
// creates the folder, so even a caller that only wants the path touches the disk.
bool DownloadFolder(std::wstring& folder) {
  const ModuleState& s = State();
  // Must come before the test of the setting. SetFolder empties the setting when it refuses a
  // folder, and without this line the default folder would be used in its place.
  if (s.folderRefused) return false;
  if (!s.folderSetting.empty()) {
    folder = s.folderSetting;
  } else {
    if (!ScannerPath(folder)) return false;
    AddBackslash(folder);
    // With the product in "C:\Scan" the result is "C:\Scan\downtemp\" once the last backslash is
    // added below.
    folder += L"downtemp";
  }
  AddBackslash(folder);
  if (folder.size() > MAX_PATH - 1) return false;
  // CreateDirectoryW makes one level only, so the parent must exist. A folder that is already
  // there counts as success.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  return true;
}

// Gives the running program's folder when it is the registered one, otherwise the registered
// folder as the registry spells it. The size is in characters and includes the terminator; on
// failure the buffer is left untouched.
bool CFGetNorvalePathW(WCHAR* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return false;
  std::wstring module;
  std::wstring value;
  if (!GetModulePath(module) || !ScannerPath(value)) return false;
  // The folders compare without their trailing backslash, which the registry value may lack.
  auto bare = [](std::wstring folder) {
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    return folder;
  };
  // The program may have been started through a short 8.3 path, so its long form is compared with
  // the registry value as well.
  WCHAR longForm[MAX_PATH] = {};
  const DWORD n = GetLongPathNameW(bare(module).c_str(), longForm, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const bool same = SameText(bare(value), bare(module)) || SameText(bare(value), longForm);
  const std::wstring& result = same ? module : value;
  if (result.size() + 1 > size) return false;
  std::wmemcpy(buffer, result.c_str(), result.size() + 1);
  return true;
}

// Only a RESUME value that can be read and is zero turns resuming off. The key is built once and
// cached, while the value is read again on each call; a failed build is not cached and is tried
// again next time.
bool ResumeSwitchOn() {
  ModuleState& s = State();
  if (!s.updateKeyBuilt) {
    if (!BuildUpdateKey(s.updateKey)) return true;  // no product names: the switch counts as on
    s.updateKeyBuilt = true;
  }
  DWORD value = 1;
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, s.updateKey.c_str(), L"RESUME", RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS) {
    return true;
  }
  return value != 0;
}

// Remembers whether this guard did the switching, so Undo restores only what Apply changed. A
// repeated Apply after a success does nothing.
void DialUpGuard::Apply() {
  if (!switched_) switched_ = DialUpMessageOFF() == 1;
}

void DialUpGuard::Undo() {
  if (!switched_) return;
  // Cleared before the call, so a second Undo does not switch the messages on again.
  switched_ = false;
  DialUpMessageON();
}

std::string ConfiguredQueryKey() {
  wchar_t value[64] = {};
  DWORD bytes = sizeof(value) - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kQueryKeySettings, L"QueryKey", RRF_RT_REG_SZ, nullptr, value, &bytes) ==
      ERROR_SUCCESS) {
    std::wstring key = value;
    // Only exactly 20 characters from A-Z and 0-9 are taken; a lowercase letter is enough to fall
    // back to the default key. These are all ASCII, so narrowing them below loses nothing.
    bool valid = key.size() == 20;
    for (wchar_t c : key) valid = valid && ((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'));
    if (valid) return std::string(key.begin(), key.end());
  }
  return kDefaultQueryKey;
}

}  // namespace webfetch

using namespace webfetch;

// Null keeps the current setting. An empty string clears it and any earlier refusal, which brings
// back the default folder.
static void SetFolder(const WCHAR* folder) {
  if (folder == nullptr) return;
  ModuleState& s = State();
  const size_t length = std::wcslen(folder);
  // A longer folder would be cut into another path: it is refused, and nothing needing the folder
  // works until a usable one is set.
  s.folderRefused = length > MAX_PATH - 1;
  s.folderSetting = s.folderRefused ? std::wstring() : std::wstring(folder, length);
}

// From now on LookupRecord requires the URL folder to match too, not just the file name.
WEBFETCH_API void SetupdateURL() { State().urlMatch = true; }

static void CleanFolder() {
  std::wstring folder;
  if (!DownloadFolder(folder)) return;
  RecordList list;
  // The result can be ignored because the list is empty after a failure; the resume file is then
  // still deleted. The list has to be read before that, as it holds the names of the temporary
  // files.
  ReadRecordList(list, nullptr);
  for (const auto& r : list) {
    if (!IsBareFileName(r.tempName)) continue;  // names no file of this folder
    const std::wstring path = folder + r.tempName;
    if (path.size() > MAX_PATH - 1) return;
    DeleteFolderFile(path);
  }
  DeleteFolderFile(folder + kResumeFileName);
}

static void DeleteOne(const WCHAR* urlFolder, const WCHAR* fileName) {
  if (urlFolder == nullptr || fileName == nullptr) return;
  RecordList list;
  // An unreadable resume file makes this lookup clear the folder's temporary files and the resume
  // file itself.
  const int index = LookupRecord(urlFolder, fileName, list, nullptr);
  if (index < 0) return;
  auto it = std::next(list.begin(), index);
  std::wstring path;
  if (FolderFile(it->tempName, path)) DeleteFolderFile(path);
  // EncodeResumeFile leaves out records whose mark is 1, so the rewrite is what removes this one.
  it->dropMark = 1;
  RewriteResumeFile(list);
}

WEBFETCH_API void Setupdatepath(const WCHAR* folder) {
  Guarded<bool>(false, [&] {
    SetFolder(folder);
    return true;
  });
}

WEBFETCH_API void CleanDownTemp() {
  Guarded<bool>(false, [] {
    CleanFolder();
    return true;
  });
}

WEBFETCH_API void DeleteSpecficFileFromDowntemp(const WCHAR* urlFolder, const WCHAR* fileName) {
  Guarded<bool>(false, [&] {
    DeleteOne(urlFolder, fileName);
    return true;
  });
}

// Returns the first usable record with this file name, ignoring case and the URL folder. The
// caller's buffer must hold kRecordBytes, since EncodeRecord fills that many.
static BOOL GetResume(const WCHAR* fileName, BYTE* record) {
  if (fileName == nullptr || record == nullptr) return FALSE;
  RecordList list;
  if (!ReadRecordList(list, nullptr)) return FALSE;
  for (const auto& r : list) {
    if (IsBareFileName(r.tempName) && SameText(r.fileName, fileName)) {
      EncodeRecord(r, record);
      return TRUE;
    }
  }
  return FALSE;
}

// Needs a resume file that already reads. Duplicates are not looked for, and since lookups stop at
// the first match, an earlier record of the same name wins over the new one.
static BOOL AddResume(const BYTE* record) {
  if (record == nullptr) return FALSE;
  RecordList list;
  if (!ReadRecordList(list, nullptr)) return FALSE;
  // Kept as given; a temporary name that is not a bare file name makes the record unused.
  list.push_back(DecodeRecord(record));
  return RewriteResumeFile(list) ? TRUE : FALSE;
}

static BOOL RepositoryPath(WCHAR* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return FALSE;
  std::wstring folder;
  if (!DownloadFolder(folder) || folder.size() + 1 > size) return FALSE;
  std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  return TRUE;
}

WEBFETCH_API BOOL VZGetResumeInformation(const WCHAR* fileName, BYTE* record) {
  return Guarded<BOOL>(FALSE, [&] { return GetResume(fileName, record); });
}

WEBFETCH_API BOOL VZAddResumeInformation(const BYTE* record) {
  return Guarded<BOOL>(FALSE, [&] { return AddResume(record); });
}

WEBFETCH_API BOOL VZGetRepositoryPath(WCHAR* buffer, DWORD size) {
  return Guarded<BOOL>(FALSE, [&] { return RepositoryPath(buffer, size); });
}

WEBFETCH_API BOOL VZGetInetConfig(BYTE* settings) {
  return Guarded<BOOL>(FALSE, [&] {
    if (settings == nullptr) return FALSE;
    // Cleared first, so the caller sees zeros when the module or its entry point cannot be found.
    std::memset(settings, 0, VZ_INET_CONFIG_BYTES);
    ProductModule module(L"SCANCONF.DLL");
    using ReadInternetSettings = BOOL (*)(BYTE*, DWORD);
    auto read = reinterpret_cast<ReadInternetSettings>(module.Entry("ReadInternetSettings"));
    return read != nullptr && read(settings, 0) ? TRUE : FALSE;
  });
}
