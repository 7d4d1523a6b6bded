/*
 * Carries out one installation job from the request to the recorded result. NorvaleInstallerIn
 * clears the old result, makes sure no other job or pending reboot stands in the way, holds the
 * single-instance event, finds or downloads the build, records where it came from, and then either
 * runs the setup or, for upgrade type 1, hands over to ApplyMinorUpgradeIn. GetAVDownloadSrcIn
 * turns an address into a source number by comparing it with the addresses in the client database.
 * Failures leave a number in buildfetch.ini for the agent, and the agent settings are reached
 * through one replaceable table, gSettings.
 */
#include "deploy/buildfetch/norvale.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/download.h"
#include "deploy/buildfetch/entry.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/events.h"
#include "deploy/buildfetch/installrun.h"
#include "deploy/buildfetch/package.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/reboot.h"
#include "deploy/buildfetch/trust.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/base/textconv.h"
#include "setup/installer/launch.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/clientdb.h"

namespace buildfetch {
namespace {

const AgentSettingsAccess kAgentUtilSettings{GetIsAVBuildDownloaded, SetIsAVBuildDownloaded, GetClientUpgradeType,
                                             GetPTPStatus};
// Holds a pointer to the table in use, not a copy, so a table given to SetAgentSettingsAccess must
// outlive its use here.
const AgentSettingsAccess* gSettings = &kAgentUtilSettings;

// The narrow (ANSI code page) form of a text, at most `bytes` - 1 bytes.
std::string Narrow(const std::wstring& text, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  const std::wstring cut = text.substr(0, static_cast<size_t>(bytes) - 1);
  // The length -1 includes the terminator. The conversion fails outright when the bytes do not
  // fit, so a text with many double-byte characters can come back empty instead of shortened.
  const int n = WideCharToMultiByte(CP_ACP, 0, cut.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.resize(n > 0 ? std::strlen(out.c_str()) : 0);
  return out;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// The client database of the agent folder (config\clntinfo.db).
bool OpenClientDb(const WCHAR* programFolder, void** db) {
  const std::wstring config = FolderWithSlash(programFolder) + L"config\\";
  WCHAR path[MAX_PATH] = {};
  // Refuses a config path of 244 characters or more, which leaves 16 free in the 260-character
  // buffer; clntinfo.db takes 11 and a terminator. The buffer starts zeroed, so the copied path is
  // terminated.
  if (config.size() + 16 >= MAX_PATH) return false;
  config.copy(path, config.size());
  return CLOpenDatabaseWithPath(db, path);
}

// When the database does not open, `data` is left as the caller set it. Callers here ignore the
// result and rely on the value they put in beforehand, such as -1 or zeros.
bool ReadBlob(const WCHAR* programFolder, DWORD id, void* data, DWORD bytes) {
  void* db = nullptr;
  if (!OpenClientDb(programFolder, &db)) return false;
  const bool read = CLGetDataByType(db, id, 3, static_cast<int>(bytes), data);
  CLCloseDatabase(db);
  return read;
}

// Opens an existing event only; when no process has created it, there is nobody to tell and
// nothing happens.
void SetNamedEvent(const WCHAR* name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return;
  SetEvent(event);
  CloseHandle(event);
}

int64_t NowMs() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Moves the count of 100 ns ticks from 1601 to the 1970 epoch. Dividing before multiplying drops
  // the fraction of a second: 1.5 seconds after the epoch gives 1000, not 1500.
  return (ticks - 116444736000000000LL) / 10000000LL * 1000LL;
}

// Reports a number: buildfetch.ini, the caller's out value and the installation status file.
void Report(const WCHAR* programFolder, DWORD number, DWORD* error) {
  WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", static_cast<int>(number));
  *error = number;
  WriteErrorLogInJson(number);
}

// Empties webfetch's download folder after an installation, through the program folder's module.
void CleanDownloadFolder(const std::wstring& folder) {
  const std::wstring downloads = folder + L"temp\\download";
  const DWORD attributes = GetFileAttributesW(downloads.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  // The altered search path lets the module's own dependencies be found in the program folder
  // instead of the folder of the running program.
  HMODULE module = LoadLibraryExW((folder + L"webfetch.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return;
  auto setPath = reinterpret_cast<void (*)(const WCHAR*)>(GetProcAddress(module, "Setupdatepath"));
  auto clean = reinterpret_cast<void (*)()>(GetProcAddress(module, "CleanDownTemp"));
  // Both functions are required, because the folder has to be set before the cleaning call is
  // made.
  if (setPath != nullptr && clean != nullptr) {
    setPath(downloads.c_str());
    clean();
  }
  FreeLibrary(module);
}

// Activity-list steps for the download library's failure numbers.
void LogDownloadFailure(const WCHAR* programFolder, DWORD number) {
  // Numbers 102 to 105 get a step of their own, 29 to 32, ahead of the general step 12 that is
  // written for every number. A failure 103 thus leaves steps 30 and 12.
  switch (number) {
    case 102:
      WriteErrorLogIn(programFolder, 29);
      break;
    case 103:
      WriteErrorLogIn(programFolder, 30);
      break;
    case 104:
      WriteErrorLogIn(programFolder, 31);
      break;
    case 105:
      WriteErrorLogIn(programFolder, 32);
      break;
    default:
      break;
  }
  WriteErrorLogIn(programFolder, 12);
  WriteErrorLogInJson(kDownloadAllFailed);
}

// After a failed download with peer update on: the corrected source for the agent core (blob 65)
// and the download-failed event.
void ReportPeerUpdateFailure(const WCHAR* programFolder, const WCHAR* url1) {
  BYTE peer = 0;
  if (!gSettings->getPeerUpdate(&peer) || peer != 1) return;
  int source = -1;
  GetAVDownloadSrcIn(programFolder, url1, &source);
  // Source 4, and the -1 that remains when no stored address matched, end here without a blob or
  // an event.
  if (source != 1 && source != 2 && source != 3) return;
  int32_t previous = -1;
  ReadBlob(programFolder, kDownloadSrcBlob, &previous, sizeof(previous));
  // The previous value corrects the new one: 1 after 2 is stored as 2, and 3 after 0 as 1. The
  // second test cannot undo the first, since it needs a source of 3. If the database did not open,
  // previous is still -1 and nothing is corrected.
  if (source == 1 && previous == 2) source = 2;
  if (source == 3 && previous == 0) source = 1;
  const int32_t value = source;
  void* db = nullptr;
  if (OpenClientDb(programFolder, &db)) {
    if (!CLSetDataByType(db, kDownloadSrcBlob, 3, sizeof(value), &value)) {
      BF_LOG(kLogError, L"SetClientBlobData failed for DB_ID_CLIENT_AV_DOWNLOAD_SRC");
    }
    CLCloseDatabase(db);
  }
  // Set even when the blob could not be written, so a waiting process learns of the failure in any
  // case.
  SetNamedEvent(kDownloadFailedEvent);
}

}  // namespace

// Null brings back the agentutil functions.
void SetAgentSettingsAccess(const AgentSettingsAccess* access) {
  gSettings = access != nullptr ? access : &kAgentUtilSettings;
}

// Leaves *source unchanged when no stored address matches, so callers set it to -1 first. The
// answer is true on every path and does not tell whether a match was found.
bool GetAVDownloadSrcIn(const WCHAR* programFolder, const WCHAR* url, int* source) {
  if (url == nullptr || source == nullptr) return true;
  // The address is compared in a 260-byte narrow copy: a longer one is cut.
  const std::string narrow = Narrow(url, 260);
  // Zero-filled, so a database that does not open yields five empty texts and no match.
  std::string record(kBuildUrlsBytes, '\0');
  ReadBlob(programFolder, kBuildUrlsBlob, record.data(), kBuildUrlsBytes);
  auto textAt = [&](size_t offset) {
    const char* start = record.data() + offset;
    return std::string(start, strnlen(start, 1024));
  };
  // A stored address matches when it occurs anywhere in the URL, with case counting. Empty slots
  // are skipped, because an empty text would be found in every URL.
  auto holds = [&](size_t offset) {
    const std::string text = textAt(offset);
    return !text.empty() && narrow.find(text) != std::string::npos;
  };
  // The order decides when several slots match: those at 3072 and 4096 win over 0, then 1024, then
  // 2048.
  if (holds(3072) || holds(4096)) {
    *source = 1;
  } else if (holds(0)) {
    *source = 2;
  } else if (holds(1024)) {
    *source = 4;
  } else if (holds(2048)) {
    *source = 3;
  }
  BF_LOG(kLogInfo, L"Calling DownloadFile, iAVDownloadSrc (%d)", *source);
  return true;
}

// Downloads minupg.ini, which names the package, then downloads, checks and starts that package.
// The files fetched so far are deleted when a later step fails, so a damaged package is not left
// behind.
bool ApplyMinorUpgradeIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, DWORD* error) {
  if (url1 == nullptr || url2 == nullptr || error == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    if (error != nullptr) *error = 570;
    return false;
  }
  // Makes each address end in a slash so that file names can be appended: "builds" becomes
  // "builds/". The text is cut to 511 characters before that.
  auto base = [](const WCHAR* url) {
    std::wstring text = std::wstring(url).substr(0, 511);
    if (text.empty() || text.back() != L'/') text += L'/';
    return text;
  };
  const std::wstring first = base(url1);
  std::wstring second = base(url2);
  // An equal second address is emptied and later passed as null, so the same place is not given
  // twice. The comparison runs after the slashes are added, so "builds" and "Builds/" count as
  // equal.
  if (EqualNoCase(first, second)) {
    BF_LOG(kLogInfo, L"both URLS are same.");
    second.clear();
  }
  if (IsRebootRequiredIn(programFolder)) {
    *error = 575;
    return false;
  }
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    *error = 572;
    return false;
  }
  const std::wstring folder = FolderWithSlash(programFolder);
  const std::wstring description = folder + L"minupg.ini";
  if (!DownloadFileIn(programFolder, (first + L"minupg.ini").c_str(),
                      second.empty() ? nullptr : (second + L"minupg.ini").c_str(), description.c_str(), error)) {
    return false;
  }
  PackageEntry entry{};
  if (!GetServicePackName(description.c_str(), L"svpack", &entry, error)) {
    DeleteFileW(description.c_str());
    return false;
  }
  const std::wstring package = folder + entry.name;
  auto packageUrl = [&](const std::wstring& url) {
    const size_t slash = url.find_last_of(L'/');
    return url.substr(0, slash + 1) + entry.name;
  };
  const std::string root = Narrow(package.substr(0, 3), 8);
  // Asks for twice the package's length on the drive of the program folder. The 2ull makes the
  // product 64-bit, so a 3 GB package asks for 6 GB without wrapping.
  if (!IsDiskFreeSpaceAvailable(root.c_str(), 2ull * entry.length)) {
    DeleteFileW(description.c_str());
    return false;
  }
  if (!DownloadFileIn(programFolder, packageUrl(first).c_str(), second.empty() ? nullptr : packageUrl(second).c_str(),
                      package.c_str(), error)) {
    DeleteFileW(description.c_str());
    return false;
  }
  // Must come before the start below: only a package that agrees with its entry in minupg.ini is
  // run.
  if (!CheckFileConsistency(package.c_str(), &entry, error)) {
    DeleteFileW(package.c_str());
    DeleteFileW(description.c_str());
    return false;
  }
  const std::wstring line = L"\"" + package + L"\"";
  // Starting through setup::PsShellExecFile is the second attempt; 573 is reported only when both
  // fail.
  if (!ExecFile(package.c_str(), 0, SW_HIDE, 1, line.c_str())) {
    DWORD code = 0;
    if (!setup::PsShellExecFile(package.c_str(), nullptr, nullptr, 0, SW_HIDE, nullptr, &code)) {
      DeleteFileW(package.c_str());
      DeleteFileW(description.c_str());
      *error = 573;
      return false;
    }
  }
  DeleteFileW(description.c_str());
  CleanDownloadFolder(folder);
  return true;
}

bool NorvaleInstaller(const WCHAR* url1, const WCHAR* url2, bool storedData, DWORD* error) {
  return NorvaleInstallerIn(ModuleFolder().c_str(), url1, url2, storedData, error);
}

bool NorvaleInstallerIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, bool storedData,
                        DWORD* error) {
  DeleteErrorINIFileIn(programFolder);
  if (error == nullptr) return false;
  std::wstring first;
  std::wstring second;
  // With stored data the addresses are neither tested nor copied, and both stay empty for the rest
  // of the job.
  if (!storedData) {
    if (url1 == nullptr || url2 == nullptr || url1[0] == L'\0' || url2[0] == L'\0' ||
        std::wcslen(url1) > kMaxUrlChars || std::wcslen(url2) > kMaxUrlChars) {
      BF_LOG(kLogError, L"Invalid Parameters.");
      Report(programFolder, 500, error);
      return false;
    }
    first = url1;
    second = url2;
  }
  // This test alone cannot keep two jobs apart, since both may pass it at once; the creation in
  // hold.Take decides which one goes on.
  if (IsAlreadyRunning(kSingleInstanceEvent)) {
    BF_LOG(kLogWarn, L"VZ Installation is already in progress.");
    Report(programFolder, 501, error);
    return false;
  }
  if (IsRebootRequiredIn(programFolder)) {
    BF_LOG(kLogError, L"Machine is not rebooted since last Inst / UnInst.");
    Report(programFolder, 502, error);
    return false;
  }
  EventHold hold;
  const EventHold::Taken taken = hold.Take();
  if (taken == EventHold::Taken::kFailed) {
    BF_LOG(kLogError, L"CreateEventEx failed.");
    Report(programFolder, 503, error);
    return false;
  }
  // Another job that created the event between the test and the creation holds it: this one yields.
  if (taken == EventHold::Taken::kByAnotherJob) {
    BF_LOG(kLogWarn, L"VZ Installation is already in progress.");
    Report(programFolder, 501, error);
    return false;
  }

  WCHAR buildName[MAX_PATH] = {};
  const int stored = IsBuildAvailableIn(programFolder, buildName);
  // The answer has three cases: -1 ends the job with 507, 1 means a stored build is used, and 0
  // lets a download follow.
  if (stored == -1) {
    WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", 507);
    *error = 507;
    WriteErrorLogInJson(507);
    ShowMessageIn(programFolder, 201);
    return false;
  }
  BYTE downloadedBefore = 0;
  gSettings->getDownloaded(&downloadedBefore);
  BF_LOG(kLogInfo, L"IsAVDownloaded:(%d)", downloadedBefore);
  BYTE upgradeType = 0;
  gSettings->getUpgradeType(&upgradeType);
  BF_LOG(kLogInfo, L"UpgradeType:(%d)", upgradeType);
  const int64_t start = NowMs();
  int64_t end = 0;
  bool downloadedNow = false;
  std::wstring usedUrl;
  // Upgrade type 1 is left out because ApplyMinorUpgradeIn downloads its own package further down.
  if (stored == 0 && (upgradeType == 0 || upgradeType == 2)) {
    downloadedNow = true;
    WriteErrorLogIn(programFolder, 10);
    DWORD number = 0;
    if (!DownloadVZBuild2In(programFolder, first.c_str(), second.c_str(), buildName, 0, &number, &usedUrl,
                            downloadedBefore != 0)) {
      hold.Release();
      WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", static_cast<int>(number));
      *error = kDownloadAllFailed;
      // buildfetch.ini already has the exact number, while the caller gets kDownloadAllFailed for
      // each download failure. Number 522 is logged as step 24 alone and skips the peer-update
      // report.
      if (number == 522) {
        WriteErrorLogIn(programFolder, 24);
        WriteErrorLogInJson(24);
        return false;
      }
      LogDownloadFailure(programFolder, number);
      ReportPeerUpdateFailure(programFolder, first.c_str());
      return false;
    }
    end = NowMs();
    gSettings->setDownloaded(1);
    WriteErrorLogIn(programFolder, 11);
  }
  // A stored build counts as source 0. Otherwise the address that served the download decides, and
  // -1 stays when it matches no stored one.
  int source = -1;
  if (stored == 1) {
    source = 0;
  } else {
    GetAVDownloadSrcIn(programFolder, usedUrl.c_str(), &source);
  }
  // `end` is still 0 when nothing was downloaded in this run. The record is written before the
  // event is set, so a process woken by it finds the new values.
  SetAVBuildDownloadInfoIn(programFolder, static_cast<ULONGLONG>(start), end, source);
  SetNamedEvent(kDownloadStatusEvent);

  const std::wstring folder = FolderWithSlash(programFolder);
  if (folder.empty()) {
    hold.Release();
    Report(programFolder, 504, error);
    CleanUpIn(programFolder, nullptr, downloadedNow);
    return false;
  }
  WCHAR installFolder[MAX_PATH] = {};
  if (!GetAlternatePathIn(folder.c_str(), installFolder)) {
    BF_LOG(kLogError, L"GetAlternatePath  failed.");
    WriteErrorLogIn(programFolder, 13);
    hold.Release();
    Report(programFolder, 505, error);
    CleanUpIn(programFolder, nullptr, downloadedNow);
    return false;
  }
  if (!UninstallOldClientIfExits(upgradeType)) BF_LOG(kLogInfo, L"UninstallOldClientIfExits failed.");
  // The escaped literal adds three backslashes and a quote: C:\Kx becomes "C:\Kx\\\" with both
  // quotes included.
  const std::wstring parameters = L"\"" + std::wstring(installFolder) + L"\\\\\\\"";
  BF_LOG(kLogInfo, L"Command Line (%s)", parameters.c_str());
  const std::wstring setupPath = folder + L"build\\" + buildName;
  WaitForRunningProcessToExit(L"agentremove.exe");
  // The 1 set here is taken back with 0 on both failure paths below, and stays after a success. A
  // new failure exit after this line has to do the same.
  if (!AddRemoveKVXVersionInRegistryIn(folder.c_str(), 1)) BF_LOG(kLogWarn, L"AddRemoveKVXVersionInRegistry failed.");

  if (upgradeType == 1) {
    BF_LOG(kLogInfo, L"This is minor upgrade, hence installing the upgrade pack");
    // Recorded before the package is started, so the information is already in place while the
    // upgrade runs.
    SetMinorUpgradeInfoIn(folder.c_str(), 1001);
    DWORD number = 0;
    if (ApplyMinorUpgradeIn(folder.c_str(), first.c_str(), second.c_str(), &number)) return true;
    AddRemoveKVXVersionInRegistryIn(folder.c_str(), 0);
    hold.Release();
    WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", static_cast<int>(number));
    *error = number;
    WriteErrorNoIn(programFolder, L"INSTALL", L"RESULT", 0);
    CleanUpIn(programFolder, nullptr, downloadedNow);
    return false;
  }

  DWORD installerResult = 0;
  DWORD number = 0;
  const int ran = RunNorvaleInstallerIn(folder.c_str(), setupPath.c_str(), parameters.c_str(), first.c_str(),
                                        second.c_str(), true, &installerResult, downloadedNow, &number);
  BF_LOG(kLogInfo, L"VZINST_RES:(%d) and BUILDFETCH.EXE_RES:(%d).", static_cast<int>(installerResult),
         static_cast<int>(number));
  // The setup is run with waiting, so 1 is the only success. The installer's own result goes under
  // INSTALL and buildfetch's number under ERROR, which keeps the two apart for the reader of
  // buildfetch.ini.
  if (ran != 1) {
    AddRemoveKVXVersionInRegistryIn(folder.c_str(), 0);
    hold.Release();
    WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", static_cast<int>(number));
    *error = number;
    WriteErrorNoIn(programFolder, L"INSTALL", L"RESULT", static_cast<int>(installerResult));
    CleanUpIn(programFolder, nullptr, downloadedNow);
    return false;
  }
  DWORD trustError = 0;
  // A failure here does not fail the finished installation; it only means that UntrustMe is not
  // called at the end, so the two calls stay paired.
  const bool trusted = TrustMe(&trustError);
  hold.Release();
  WriteErrorNoIn(programFolder, L"ERROR", L"RESULT", static_cast<int>(number));
  WriteErrorNoIn(programFolder, L"INSTALL", L"RESULT", static_cast<int>(installerResult));
  *error = number;
  // The build's name is passed only after a successful setup; the failure exits pass null instead.
  CleanUpIn(programFolder, buildName, downloadedNow);
  CleanDownloadFolder(folder);
  if (trusted) UntrustMe(&trustError);
  return true;
}

}  // namespace buildfetch
