/*
 * Fetches a build, or one single file, through webfetch.dll, which is loaded at run time from the
 * module folder. The build routines first download the list ovradef.ini, read from it the build's
 * name, length and checksum, compare these with the list of the last run, test the free space,
 * download the build and check the file on disk. Each routine tries without a proxy before it
 * reads the agent's proxy file. WebFetch has to be bound before use and given its download folder
 * before a download, and the old list must be moved aside before a new one is written over it.
 */
#include "deploy/buildfetch/download.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/errorlog.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"  // the records and signatures only: bound at run time

namespace buildfetch {
namespace {

using SetupdatepathFn = void (*)(const WCHAR*);
using DownloadFileExFn = DWORD (*)(const WCHAR*, const WCHAR*, int, const WCHAR*, WORD, const WCHAR*, const WCHAR*);
using CleanDownTempFn = void (*)();

// True for files and folders alike; a path whose attributes cannot be read counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// agentutil.dll of the module folder, loaded by name as webfetch is: the agent's proxy file and its
// build-downloaded flag are read through the agent folder's own copy, whichever agent runs this.
class AgentUtil {
 public:
  using ReadProxyFn = bool (*)(CLIENT_PROXY_SETTINGS*);
  using GetFlagFn = bool (*)(BYTE*);
  using SetFlagFn = bool (*)(BYTE);

  explicit AgentUtil(const std::wstring& moduleFolder) {
    // The altered search path makes Windows look for the library's own dependencies beside it in
    // the module folder, not beside the running program.
    module_ = LoadLibraryExW((moduleFolder + L"agentutil.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
      BF_LOG(kLogError, L"LoadLibrary failed for agentutil - Error Code (%d).", static_cast<int>(GetLastError()));
      return;
    }
    // A missing export leaves its pointer null, and just the accessor that uses it then returns
    // false; the others go on working.
    readProxy_ = reinterpret_cast<ReadProxyFn>(GetProcAddress(module_, "ReadProxySettings"));
    getFlag_ = reinterpret_cast<GetFlagFn>(GetProcAddress(module_, "GetIsAVBuildDownloaded"));
    setFlag_ = reinterpret_cast<SetFlagFn>(GetProcAddress(module_, "SetIsAVBuildDownloaded"));
  }
  AgentUtil(const AgentUtil&) = delete;
  AgentUtil& operator=(const AgentUtil&) = delete;
  ~AgentUtil() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Also false when the library did not load, since the pointer then keeps its null default;
  // callers need no separate test for that.
  bool ReadProxySettings(CLIENT_PROXY_SETTINGS* record) const { return readProxy_ != nullptr && readProxy_(record); }
  bool GetIsAVBuildDownloaded(BYTE* flag) const { return getFlag_ != nullptr && getFlag_(flag); }
  bool SetIsAVBuildDownloaded(BYTE flag) const { return setFlag_ != nullptr && setFlag_(flag); }

 private:
  HMODULE module_ = nullptr;
  ReadProxyFn readProxy_ = nullptr;
  GetFlagFn getFlag_ = nullptr;
  SetFlagFn setFlag_ = nullptr;
};

// The proxy of the agent's proxy file. The password goes to webfetch and nowhere else, and is
// wiped when the routine ends.
struct Proxy {
  bool read = false;  // a read of the file succeeded during this call
  bool set = false;   // it names a proxy to use
  std::wstring server, user, password;
  WORD port = 0;

  Proxy() = default;
  // Copying is off so that the password does not end up in a second string which no destructor
  // wipes.
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy() { Wipe(password); }
  static void Wipe(std::wstring& text) {
    // The writes go through a volatile pointer because the compiler could otherwise drop them as
    // having no effect; clear() alone would only set the length to 0 and leave the characters in
    // memory.
    volatile WCHAR* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
  }
};

// webfetch.dll of the module folder, bound for one routine and unloaded on every way out.
class WebFetch {
 public:
  WebFetch() = default;
  WebFetch(const WebFetch&) = delete;
  WebFetch& operator=(const WebFetch&) = delete;
  ~WebFetch() { Unload(); }

  // 0, or 523 / 524.
  DWORD Bind(const std::wstring& moduleFolder) {
    module_ = LoadLibraryExW((moduleFolder + L"webfetch.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
      BF_LOG(kLogError, L"LoadLibrary failed - Error Code (%d).", static_cast<int>(GetLastError()));
      return kDownloadNoLibrary;
    }
    clean_ = reinterpret_cast<CleanDownTempFn>(GetProcAddress(module_, "CleanDownTemp"));
    setup_ = reinterpret_cast<SetupdatepathFn>(GetProcAddress(module_, "Setupdatepath"));
    download_ = reinterpret_cast<DownloadFileExFn>(GetProcAddress(module_, "VZDownloadFileEx"));
    // All three entries are required, so the other methods can call through the pointers without
    // testing them. This holds only after Bind has returned 0.
    if (clean_ == nullptr || setup_ == nullptr || download_ == nullptr) {
      BF_LOG(kLogError, L"GetProcAddress failed - Error Code (%d).", static_cast<int>(GetLastError()));
      Unload();
      return kDownloadNoEntry;
    }
    return 0;
  }
  // May be called twice: the null handle makes the second call, such as the destructor's, do
  // nothing. The entry pointers are not reset, so no download or Clean may follow.
  void Unload() {
    if (module_ == nullptr) return;
    FreeLibrary(module_);
    module_ = nullptr;
    BF_LOG(kLogDebug, L"FreeLibrary suucessful.");
  }
  void SetFolder(const std::wstring& folder) { setup_(folder.c_str()); }
  void Clean() { clean_(); }
  DWORD Direct(const std::wstring& url, const std::wstring& local) {
    return download_(url.c_str(), local.c_str(), 0, nullptr, 0, nullptr, nullptr);
  }
  DWORD Fetch(const std::wstring& url, const std::wstring& local, const Proxy& proxy);

 private:
  HMODULE module_ = nullptr;
  CleanDownTempFn clean_ = nullptr;
  SetupdatepathFn setup_ = nullptr;
  DownloadFileExFn download_ = nullptr;
};

// Goes direct when no proxy is set, so callers can use it after an unreadable or disabled proxy
// file too. An empty user or password is passed as null, the same value Direct uses for none.
DWORD WebFetch::Fetch(const std::wstring& url, const std::wstring& local, const Proxy& proxy) {
  if (!proxy.set) return Direct(url, local);
  return download_(url.c_str(), local.c_str(), 0, proxy.server.c_str(), proxy.port,
                   proxy.user.empty() ? nullptr : proxy.user.c_str(),
                   proxy.password.empty() ? nullptr : proxy.password.c_str());
}

// kRead also covers a file that says no proxy is in use; kUnreadable leaves the decision to the
// caller, and the build routines go on while the single-file routine stops.
enum class ProxyRead { kRead, kUnreadable, kImproper };

// Reads the proxy file into `proxy`. An unreadable file keeps what an earlier read of this call
// found (or none); a proxy set without a server is improper.
ProxyRead ReadProxy(const std::wstring& moduleFolder, Proxy& proxy) {
  BF_LOG(kLogInfo, L"calling ReadProxySettings.");
  CLIENT_PROXY_SETTINGS record;
  std::memset(&record, 0, sizeof record);
  // The library is loaded for this one call and freed at the end of the condition; the record is
  // the caller's own memory and stays valid after that.
  if (!AgentUtil(moduleFolder).ReadProxySettings(&record)) {
    BF_LOG(kLogError, L"ReadProxySettings failed.");
    return ProxyRead::kUnreadable;
  }
  BF_LOG(kLogInfo, L"ReadProxySettings successful.");
  // Only the value 1 turns the proxy on; another value is treated as disabled.
  const bool set = record.bProxyInUse == 1;
  BF_LOG(kLogInfo, set ? L"PROXY SETTINGS ARE ENABLED." : L"PROXY SETTINGS ARE DISABLED.");
  ProxyRead outcome = ProxyRead::kRead;
  // The improper case skips the assignments, so `proxy` keeps what an earlier read put there.
  if (set && record.szProxyServer[0] == L'\0') {
    outcome = ProxyRead::kImproper;
  } else {
    proxy.read = true;
    proxy.set = set;
    proxy.server = record.szProxyServer;
    proxy.port = static_cast<WORD>(record.nProxyPort);
    proxy.user = record.szProxyUser;
    // Wiped before the assignment because a longer password could make the string move to a new
    // buffer and release the old one with its text still in it.
    Proxy::Wipe(proxy.password);
    proxy.password = record.szProxyPassword;
  }
  // The record holds the password as well, so its bytes are zeroed once the strings are copied.
  // The improper case passes here too, which is why it sets an outcome and does not return at
  // once.
  volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
  for (size_t i = 0; i < sizeof record; ++i) bytes[i] = 0;
  return outcome;
}

// Lets callers append a file name directly: "updates/win" becomes "updates/win/", and a text that
// already ends in "/" is unchanged.
std::wstring WithSlash(const WCHAR* url) {
  std::wstring text(url);
  if (text.empty() || text.back() != L'/') text += L'/';
  return text;
}

// Steps 1 to 6 shared by the three routines: the module folder, "temp" and "temp\download", and
// webfetch bound. 0 or the result number.
DWORD Prepare(const WCHAR* moduleFolder, bool singleFile, std::wstring& folder, std::wstring& downloadFolder,
              WebFetch& webfetch) {
  // Wrappers pass null when the module path could not be found, so that failure gets its number
  // here. `singleFile` only selects which of the two numbers is returned.
  if (moduleFolder == nullptr || moduleFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return singleFile ? kDownloadFileNoModuleFolder : kDownloadNoModuleFolder;
  }
  folder = moduleFolder;
  if (folder.back() != L'\\') folder += L'\\';
  const std::wstring temp = folder + L"temp";
  // A failure here is only logged: CreateDirectoryW does not create missing parents, so if "temp"
  // is really absent, creating "temp\download" fails below and ends the routine.
  if (!Exists(temp) && !CreateDirectoryW(temp.c_str(), nullptr)) {
    BF_LOG(kLogWarn, L"CreateDirectory gets failed to create temp directory..continue");
  }
  downloadFolder = temp + L"\\download";
  BF_LOG(kLogInfo, L"Checking if (%s) folder exists.", downloadFolder.c_str());
  if (!Exists(downloadFolder)) {
    BF_LOG(kLogInfo, L"(%s) folder does not exists. So creating it.", downloadFolder.c_str());
    if (!CreateDirectoryW(downloadFolder.c_str(), nullptr)) {
      BF_LOG(kLogError, L"CreateDirectory failed - Error Code (%d).", static_cast<int>(GetLastError()));
      return kDownloadNoTempFolder;
    }
  }
  // Bound last, so the library is loaded only when the folders are in place; Bind's number is
  // passed on unchanged.
  return webfetch.Bind(folder);
}

// "C:\" of a folder "C:\...": its text up to and with the first backslash.
std::string DriveOf(const std::wstring& folder) {
  // For "C:\agent\" the backslash is at index 2, so substr(0, 3) gives "C:\". A folder without a
  // backslash is used whole, and a failed conversion gives an empty string.
  const size_t slash = folder.find(L'\\');
  std::string root;
  if (!ConvertWideStringToUTF8(slash == std::wstring::npos ? folder : folder.substr(0, slash + 1), root)) return {};
  return root;
}

// The free-space test before a build download: twice what is not yet on disk.
bool EnoughSpaceFor(const std::wstring& folder, const std::wstring& target, DWORD length) {
  // Stays 0 when the target is absent or cannot be opened or measured; the whole length then
  // counts as still to be fetched. A partial file from an earlier run lowers the need.
  uint64_t present = 0;
  HANDLE file = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size)) present = static_cast<uint64_t>(size.QuadPart);
    CloseHandle(file);
    BF_LOG(kLogInfo, L"File (%s) already exists. FileSize (%llu).", target.c_str(),
           static_cast<unsigned long long>(present));
  }
  const uint64_t required = RequiredFreeSpace(length, present);
  BF_LOG(kLogInfo, L"Required free space (%llu).", static_cast<unsigned long long>(required));
  return IsDiskFreeSpaceAvailable(DriveOf(folder).c_str(), required);
}

// Moves the list of the last run aside; true when there is an old list to compare with.
bool KeepOldList(const std::wstring& list, const std::wstring& old) {
  if (Exists(list)) {
    // MoveFileW does not replace an existing file, so an older copy has to be deleted before the
    // rename.
    if (Exists(old)) {
      BF_LOG(kLogInfo, L"(%s) already exists. So delete it.", old.c_str());
      DeleteFileW(old.c_str());
    }
    BF_LOG(kLogInfo, L"Rename (%s) to (%s).", list.c_str(), old.c_str());
    MoveFileW(list.c_str(), old.c_str());
    return true;
  }
  // Reached when there is no current list. An old one can still be here from a run, or from a
  // first address, whose list download failed after the rename; it remains the one to compare
  // with.
  return Exists(old);
}

// Name, checksum and length must all match, and the texts are compared with case: a checksum that
// differs only in letter case counts as another build.
bool SameEntry(const BUILD_INFO& a, const BUILD_INFO& b) {
  return std::wcscmp(a.szFileName, b.szFileName) == 0 && std::strcmp(a.szChecksum, b.szChecksum) == 0 &&
         a.dwFileLength == b.dwFileLength;
}

// The old list's build info. When it cannot be read the old list goes, and with it the partial
// downloads kept for its build: the build is fetched from the start.
bool ReadOldBuildInfo(int kind, const std::wstring& old, BUILD_INFO& oldInfo, WebFetch& webfetch) {
  // `oldInfo` may be used only after true; callers store the result in oldList, so a false also
  // switches off the later comparison.
  if (GetBuildInfo(kind, old.c_str(), &oldInfo)) return true;
  BF_LOG(kLogWarn, L"GetBuildInfo Old failed.");
  DeleteFileW(old.c_str());
  webfetch.Clean();
  return false;
}

// Compares the new list's build with the old list's, then lets the old list go; true when they name
// the same build. A different build makes the partial downloads kept for the old one useless.
bool SettleOldList(const BUILD_INFO& oldInfo, const BUILD_INFO& info, const std::wstring& old, WebFetch& webfetch) {
  const bool same = SameEntry(oldInfo, info);
  if (same) {
    BF_LOG(kLogInfo, L"New and old build info are same.");
  } else {
    BF_LOG(kLogInfo, L"New and old build info are different.");
    webfetch.Clean();
  }
  // Deleted in both cases, after the comparison, since the new list is the reference for the next
  // run.
  DeleteFileW(old.c_str());
  return same;
}

// `folder` must have room for MAX_PATH characters, as the arrays of the callers do.
bool ModulePath(WCHAR* folder) { return GetModulePath(folder, MAX_PATH); }

// The start of both build routines: the out code 510 until known, the arguments, the preparation,
// and the two base addresses with their trailing "/".
bool StartBuildRoutine(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, const WCHAR* buildName,
                       DWORD* result, std::wstring& folder, std::wstring& downloadFolder, std::wstring bases[2],
                       WebFetch& webfetch) {
  // Checked apart from the other arguments because every later failure is reported through this
  // pointer.
  if (result == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  *result = kDownloadInvalid;
  if (url1 == nullptr || url2 == nullptr || buildName == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  // A nonzero number is both the condition and the result. The bases are filled in after this
  // point, so they are usable only when the routine returns true.
  if (const DWORD failed = Prepare(moduleFolder, false, folder, downloadFolder, webfetch)) {
    *result = failed;
    return false;
  }
  bases[0] = WithSlash(url1);
  bases[1] = WithSlash(url2);
  BF_LOG(kLogInfo, L"ServerDirectory:- %s", bases[0].c_str());
  BF_LOG(kLogInfo, L"ClientDirectory:- %s", folder.c_str());
  BF_LOG(kLogInfo, L"ServerDirectory2:- %s", bases[1].c_str());
  return true;
}

}  // namespace

void CheckAndTurnOFFAVDownlodedFlag() {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModulePath(folder);
  // An unknown folder is passed as null, which the other form turns into an empty text.
  CheckAndTurnOFFAVDownlodedFlagIn(known ? folder : nullptr);
}

void CheckAndTurnOFFAVDownlodedFlagIn(const WCHAR* moduleFolder) {
  std::wstring folder(moduleFolder != nullptr ? moduleFolder : L"");
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  const AgentUtil agentutil(folder);
  BYTE downloaded = 0;
  const bool read = agentutil.GetIsAVBuildDownloaded(&downloaded);
  BF_LOG(kLogInfo, L"IsAVDownloaded When Build Consitancy failed:(%d)", static_cast<int>(downloaded));
  // The flag is written only when it could be read and is set. The else branch therefore covers
  // three cases: unreadable, already 0, and a failed write.
  if (read && downloaded != 0 && agentutil.SetIsAVBuildDownloaded(0)) {
    BF_LOG(kLogInfo, L"SetIsAVBuildDownloaded Turn off successfully.");
  } else {
    BF_LOG(kLogWarn, L"SetIsAVBuildDownloaded failed.");
  }
}

bool DownloadVZBuild2(const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind, DWORD* result,
                      std::wstring* usedUrl, bool alreadyDownloaded) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModulePath(folder);
  // The null for an unknown module path is kept for Prepare, so that the arguments are checked
  // first and the failure gets its own number in `result`.
  return DownloadVZBuild2In(known ? folder : nullptr, url1, url2, buildName, kind, result, usedUrl, alreadyDownloaded);
}

// Finishes one address before it turns to the other: list direct, list with proxy settings, then
// the build. The second address is tried when the first gives no list, or when its list allows an
// alternate and the build info or the build download fails. With `alreadyDownloaded` the list is
// still fetched and compared, but the build file on disk is checked without a new download.
bool DownloadVZBuild2In(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind,
                        DWORD* result, std::wstring* usedUrl, bool alreadyDownloaded) {
  std::wstring folder, downloadFolder, bases[2];
  WebFetch webfetch;
  if (!StartBuildRoutine(moduleFolder, url1, url2, buildName, result, folder, downloadFolder, bases, webfetch)) {
    return false;
  }
  // Has to precede the first download, which needs the folder set for webfetch's temporary files.
  webfetch.SetFolder(downloadFolder);
  const std::wstring buildFolder = folder + L"build\\";
  if (!Exists(buildFolder)) {
    BF_LOG(kLogInfo, L"build directory is not available");
    if (!CreateDirectoryW(buildFolder.c_str(), nullptr)) {
      BF_LOG(kLogWarn, L"CreateDirectory gets failed to create build directory..continue");
    }
  }
  // Compares the addresses as given, ignoring case and before a "/" is added: "upd" and "UPD" are
  // the same, while "upd" and "upd/" count as two and get two passes.
  const bool same = wcscasecmp(url1, url2) == 0;
  const std::wstring list = buildFolder + L"ovradef.ini";
  const std::wstring old = buildFolder + L"old_ovradef.ini";
  // Declared outside the loop so that settings read for the first address still serve the second
  // if the file cannot be read then.
  Proxy proxy;
  BUILD_INFO info;
  std::wstring target;
  bool fetched = false;
  for (int i = 1; i <= 2 && !fetched; ++i) {
    const std::wstring& base = bases[i - 1];
    // The last address, or the only one when both are the same: its failure ends the routine.
    const bool last = same || i == 2;
    // Runs in each pass, before the download writes to `list`. If the first address gave no list,
    // the second pass finds just the old one and still compares with it.
    bool oldList = KeepOldList(list, old);
    const std::wstring source = base + L"ovradef.ini";
    bool viaProxy = false;
    BF_LOG(kLogInfo, L"CASE 1: Download with 1st URL without Proxy Settings.");
    BF_LOG(kLogInfo, L"calling pfnVZDownloadFileEx(%s, %s) WITHOUT proxy settings.", source.c_str(), list.c_str());
    DWORD code = webfetch.Direct(source, list);
    if (code == kDownloadOk) {
      BF_LOG(kLogInfo, L"CASE 1: Download with 1st URL witout Proxy Settings. SUCCESSFUL.");
    } else {
      BF_LOG(kLogWarn, L"pfnVZDownloadFileEx failed - Error Code (%d).", static_cast<int>(code));
      BF_LOG(kLogInfo, L"CASE 1: Download with 1st URL witout Proxy Settings. FAILED.");
      // Remembered for the build: it is fetched by the same route that delivered the list.
      viaProxy = true;
      BF_LOG(kLogInfo, L"Now trying to download with Proxy Settings.");
      // Only improper settings are handled here. An unreadable file goes on to Fetch, which uses
      // the settings of an earlier read or, without any, makes another direct attempt.
      if (ReadProxy(folder, proxy) == ProxyRead::kImproper) {
        BF_LOG(kLogError, L"ReadProxySettings: Imporper poxy data.");
        if (last) {
          BF_LOG(kLogError, L"CASE: ******FAILED WITH ALL CASES******.");
          *result = kDownloadBadProxy;
          return false;
        }
        BF_LOG(kLogInfo, L"Continue with URL (%d).", i);
        continue;
      }
      if (proxy.set) {
        BF_LOG(kLogInfo, L"The Proxy Server Name is (%s) and Proxy port no is (%d).", proxy.server.c_str(),
               static_cast<int>(proxy.port));
      }
      BF_LOG(kLogInfo, L"CASE 4: Download with 1st URL WITH Proxy Settings.");
      BF_LOG(kLogInfo, L"calling pfnDownloadFileEx(%s, %s).", source.c_str(), list.c_str());
      code = webfetch.Fetch(source, list, proxy);
      if (code == kDownloadOk) {
        BF_LOG(kLogInfo, L"CASE 4: Download with 1st URL WITH Proxy Settings. SUCCESSFUL.");
      } else {
        BF_LOG(kLogWarn, L"CASE 4: Download with 1st URL WITH Proxy Settings. FAILED.");
        BF_LOG(kLogError, L"pfnDownloadFileEx failed - Error Code (%d).", static_cast<int>(code));
        if (last) {
          BF_LOG(kLogError, L"CASE 7: ******FAILED WITH ALL CASES******.");
          *result = kDownloadAllFailed;
          return false;
        }
        BF_LOG(kLogInfo, L"Continue with URL (%d).", i);
        continue;
      }
    }
    // The downloaded list itself decides whether the other address may stand in for this one; a
    // missing entry gives 0, meaning no.
    const bool alternate = GetPrivateProfileIntW(L"UA_DATA_SECTION", L"UA_USE_ALT_DOWN_LOC", 0, list.c_str()) == 1;
    BUILD_INFO oldInfo;
    if (oldList) {
      BF_LOG(kLogInfo, L"Calling GetBuildInfo for (%s).", old.c_str());
      // Turns false when the old list is unreadable, so that SettleOldList never compares with an
      // unfilled oldInfo.
      oldList = ReadOldBuildInfo(kind, old, oldInfo, webfetch);
    }
    if (!GetBuildInfo(kind, list.c_str(), &info)) {
      BF_LOG(kLogError, L"GetBuildInfo failed.");
      if (alternate && !last) {
        BF_LOG(kLogInfo, L"Try with alternate URL.");
        continue;
      }
      WriteErrorLogInJson(kDownloadNoBuildInfo);
      *result = kDownloadNoBuildInfo;
      return false;
    }
    BF_LOG(kLogInfo, L"GetBuildInfo successful - buildname(%s).", info.szFileName);
    if (oldList && !SettleOldList(oldInfo, info, old, webfetch)) {
      BF_LOG(kLogInfo, L"Setting IsAvDownloaded flag off.");
      CheckAndTurnOFFAVDownlodedFlagIn(folder.c_str());
      // A build downloaded earlier belongs to the old list, so a changed entry forces a download
      // even though the caller said it was there.
      alreadyDownloaded = false;
    }
    // Copies the name with its terminator, so buildName must have room for both. It is filled
    // before the space test and the download, and so holds the name even if those fail.
    std::wmemcpy(buildName, info.szFileName, std::wcslen(info.szFileName) + 1);
    const std::wstring build = base + info.szFileName;
    target = buildFolder + info.szFileName;
    // Tested even when the build is already downloaded. A lack of space ends the routine without a
    // try at the second address.
    if (!EnoughSpaceFor(folder, target, info.dwFileLength)) {
      BF_LOG(kLogError, L"IsDiskFreeSpaceAvailable failed.");
      *result = kDownloadNoDiskSpace;
      return false;
    }
    // Leaves the loop with `info` and `target` set, which the check below needs; usedUrl stays
    // untouched because nothing was fetched.
    if (alreadyDownloaded) {
      fetched = true;
      break;
    }
    if (viaProxy) {
      BF_LOG(kLogInfo, L"calling pfnDownloadFileEx.");
    } else {
      BF_LOG(kLogInfo, L"calling pfnVZDownloadFileEx(%s, %s) WITHOUT proxy settings.", build.c_str(), target.c_str());
    }
    code = viaProxy ? webfetch.Fetch(build, target, proxy) : webfetch.Direct(build, target);
    if (code != kDownloadOk) {
      BF_LOG(kLogError, L"download failed - Error Code (%d).", static_cast<int>(code));
      *result = code;
      // The code stored above is provisional here: the second pass replaces it with its own
      // outcome.
      if (alternate && !last) {
        BF_LOG(kLogInfo, L"Continue with next URL.");
        continue;
      }
      return false;
    }
    BF_LOG(kLogInfo, L"VZ downloading complete.");
    // Set as soon as the download succeeds, before the file check, so it can name an address even
    // when the routine returns false.
    if (usedUrl != nullptr) *usedUrl = build;
    fetched = true;
  }
  if (!fetched) {
    *result = kDownloadAllFailed;
    return false;
  }
  BF_LOG(kLogInfo, L"Before calling VerifyBuildConsistency.");
  // Checks the file against the list entry of the pass that ended the loop, whether it was just
  // downloaded or was already there.
  const FileCheck check = CheckBuildFile(target.c_str(), &info);
  if (check != FileCheck::kOk) {
    BF_LOG(kLogError, L"VerifyBuildConsistency failed.");
    // Clean calls into the library and so must come before Unload. The refused file is deleted as
    // well, because EnoughSpaceFor would otherwise count it as present in the next run.
    webfetch.Clean();
    DeleteFileW(target.c_str());
    webfetch.Unload();
    // The file is gone, so a flag that still says "downloaded" would make a later run look for a
    // build that is not there.
    CheckAndTurnOFFAVDownlodedFlagIn(folder.c_str());
    // Not webfetch's 101: the caller records why the build was refused.
    *result = static_cast<DWORD>(check);
    return false;
  }
  BF_LOG(kLogInfo, L"After calling VerifyBuildConsistency.");
  BF_LOG(kLogInfo, L"end.");
  *result = kDownloadOk;
  return true;
}

bool DownloadVZBuild(const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind, DWORD* result) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModulePath(folder);
  return DownloadVZBuildIn(known ? folder : nullptr, url1, url2, buildName, kind, result);
}

// Tries both addresses directly before it turns to the proxy, unlike the other build routine,
// which finishes one address first. The lists and the build lie in the module folder itself. Once
// a list has arrived, its address and route are fixed: a failed build download ends the routine
// without a try elsewhere.
bool DownloadVZBuildIn(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, WCHAR* buildName, int kind,
                       DWORD* result) {
  std::wstring folder, downloadFolder, bases[2];
  WebFetch webfetch;
  if (!StartBuildRoutine(moduleFolder, url1, url2, buildName, result, folder, downloadFolder, bases, webfetch)) {
    return false;
  }
  const std::wstring& first = bases[0];
  const std::wstring& second = bases[1];
  const bool same = wcscasecmp(url1, url2) == 0;
  const std::wstring list = folder + L"ovradef.ini";
  const std::wstring old = folder + L"old_ovradef.ini";
  // Must run before the first download below, which writes to the same list path.
  bool oldList = KeepOldList(list, old);
  webfetch.SetFolder(downloadFolder);

  Proxy proxy;
  // Points to the address that delivered the list. If, for example, both direct tries and the
  // first proxy try fail and the last succeeds, it ends at `second` with viaProxy true, and the
  // build comes from there by the same route.
  const std::wstring* base = &first;
  bool viaProxy = false;
  BF_LOG(kLogInfo, L"CASE 1: Download with 1st URL without Proxy Settings.");
  bool ok = webfetch.Direct(first + L"ovradef.ini", list) == kDownloadOk;
  BF_LOG(kLogInfo, ok ? L"CASE 1: Download with 1st URL witout Proxy Settings. SUCCESSFUL."
                      : L"CASE 1: Download with 1st URL witout Proxy Settings. FAILED.");
  // With equal addresses a second direct try would repeat the first, so control falls through to
  // the proxy block.
  if (!ok && same) {
    BF_LOG(kLogInfo, L"CASE 2: Both URLS are same now trying with PROXY SETTTINGS.");
  } else if (!ok) {
    BF_LOG(kLogInfo, L"CASE 3: Download with 2nd URL without Proxy Settings.");
    ok = webfetch.Direct(second + L"ovradef.ini", list) == kDownloadOk;
    BF_LOG(kLogInfo, ok ? L"CASE 3: Download with 2nd URL witout Proxy Settings. SUCCESSFUL."
                        : L"CASE 3: Download with 2nd URL witout Proxy Settings. FAILED.");
    if (ok) base = &second;
  }
  if (!ok) {
    BF_LOG(kLogInfo, L"Now trying to download with Proxy Settings.");
    // Improper settings end the routine at once, as both remaining tries depend on them. An
    // unreadable file leaves `proxy` unset, and the fetches below then go direct.
    if (ReadProxy(folder, proxy) == ProxyRead::kImproper) {
      BF_LOG(kLogError, L"ReadProxySettings: Imporper poxy data.");
      *result = kDownloadBadProxy;
      return false;
    }
    viaProxy = true;
    BF_LOG(kLogInfo, L"CASE 4: Download with 1st URL WITH Proxy Settings.");
    ok = webfetch.Fetch(first + L"ovradef.ini", list, proxy) == kDownloadOk;
    BF_LOG(kLogInfo, ok ? L"CASE 4: Download with 1st URL WITH Proxy Settings. SUCCESSFUL."
                        : L"CASE 4: Download with 1st URL WITH Proxy Settings. FAILED.");
    if (ok) {
      base = &first;
    } else if (!same) {
      BF_LOG(kLogInfo, L"CASE 5: Download with 2nd URL WITH Proxy Settings.");
      ok = webfetch.Fetch(second + L"ovradef.ini", list, proxy) == kDownloadOk;
      BF_LOG(kLogInfo, ok ? L"CASE 5: Download with 2nd URL WITH Proxy Settings. SUCCESSFUL."
                          : L"CASE 5: Download with 2nd URL WITH Proxy Settings. FAILED.");
      if (ok) base = &second;
    } else {
      BF_LOG(kLogInfo, L"CASE 6: Both URLS are same.");
    }
  }
  if (!ok) {
    BF_LOG(kLogError, L"CASE 7: ******FAILED WITH ALL CASES******.");
    *result = kDownloadAllFailed;
    return false;
  }
  BUILD_INFO oldInfo, info;
  // The old list is read before the new one, so an unreadable old list has its partial downloads
  // removed even if the new list then fails.
  if (oldList) oldList = ReadOldBuildInfo(kind, old, oldInfo, webfetch);
  if (!GetBuildInfo(kind, list.c_str(), &info)) {
    BF_LOG(kLogError, L"GetBuildInfo failed.");
    *result = kDownloadNoBuildInfo;
    return false;
  }
  // Needs both entries filled, hence its place after both reads; it has to precede the download,
  // since it may discard partial files of another build.
  if (oldList) SettleOldList(oldInfo, info, old, webfetch);
  std::wmemcpy(buildName, info.szFileName, std::wcslen(info.szFileName) + 1);
  const std::wstring source = *base + info.szFileName;
  const std::wstring target = folder + info.szFileName;
  if (!EnoughSpaceFor(folder, target, info.dwFileLength)) {
    BF_LOG(kLogError, L"IsDiskFreeSpaceAvailable failed.");
    *result = kDownloadNoDiskSpace;
    return false;
  }
  const DWORD code = viaProxy ? webfetch.Fetch(source, target, proxy) : webfetch.Direct(source, target);
  if (code != kDownloadOk) {
    BF_LOG(kLogError, L"download failed - Error Code (%d).", static_cast<int>(code));
    *result = code;
    return false;
  }
  BF_LOG(kLogInfo, L"VZ downloading complete.");
  const FileCheck check = CheckBuildFile(target.c_str(), &info);
  // The cleanup matches the other build routine but leaves the build-downloaded flag alone.
  if (check != FileCheck::kOk) {
    BF_LOG(kLogError, L"VerifyBuildConsistency failed.");
    webfetch.Clean();
    DeleteFileW(target.c_str());
    *result = static_cast<DWORD>(check);
    return false;
  }
  BF_LOG(kLogInfo, L"end.");
  *result = kDownloadOk;
  return true;
}

bool INET_DownloadFile2(const WCHAR* url, const WCHAR* localFile, DWORD* result) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = ModulePath(folder);
  return INET_DownloadFile2In(known ? folder : nullptr, url, localFile, result);
}

// `result` receives a number only for bad arguments or a failed preparation; the outcome of the
// download is told by the return value alone.
bool INET_DownloadFile2In(const WCHAR* moduleFolder, const WCHAR* url, const WCHAR* localFile, DWORD* result) {
  if (result == nullptr) {
    BF_LOG(kLogError, L"pdwErrorCode is NULL.");
    return false;
  }
  // Has to come before the calls to Direct and Fetch, which build a std::wstring from each
  // pointer; that is undefined for null.
  if (url == nullptr || localFile == nullptr) {
    BF_LOG(kLogError, L"Invalid parameters.");
    *result = kDownloadFileInvalid;
    return false;
  }
  std::wstring folder, downloadFolder;
  WebFetch webfetch;
  if (const DWORD failed = Prepare(moduleFolder, true, folder, downloadFolder, webfetch)) {
    *result = failed;
    return false;
  }
  BF_LOG(kLogInfo, L"calling pfnVZAC3DownloadFileEx(%s, %s) WITHOUT using proxy settings.", url, localFile);
  webfetch.SetFolder(downloadFolder);
  // `url` is used as given, without an added "/", because it names the file itself.
  if (webfetch.Direct(url, localFile) == kDownloadOk) {
    BF_LOG(kLogInfo, L"pfnVZAC3DownloadFileEx successful.");
    return true;
  }
  BF_LOG(kLogWarn, L"pfnVZAC3DownloadFileEx failed.");
  BF_LOG(kLogInfo, L"Now trying to download with Proxy Settings.");
  Proxy proxy;
  switch (ReadProxy(folder, proxy)) {
    // Stricter than the build routines: without readable settings there is no second attempt.
    case ProxyRead::kUnreadable:
      return false;
    case ProxyRead::kImproper:
      BF_LOG(kLogError, L"ReadProxySettings: improper Proxy data.");
      return false;
    // A readable file with the proxy disabled also passes, and Fetch then repeats the direct
    // download.
    case ProxyRead::kRead:
      break;
  }
  BF_LOG(kLogInfo, L"The Proxy Server Name is (%s).", proxy.server.c_str());
  BF_LOG(kLogInfo, proxy.set ? L"calling pfnDownloadFileEx with Proxy Settings."
                             : L"calling pfnDownloadFileEx without Proxy Settings.");
  const DWORD code = webfetch.Fetch(url, localFile, proxy);
  if (code != kDownloadOk) {
    BF_LOG(kLogError, L"pfnVZDownloadFileEx failed - Error Code (%d).", static_cast<int>(code));
    return false;
  }
  webfetch.Clean();
  BF_LOG(kLogInfo, L"end.");
  return true;
}

}  // namespace buildfetch
