/*
 * Runs the agent's package jobs: two kinds of patch, an upgrade of the agent itself and the
 * upgrade of a separate client. Each job takes the single-instance event, obtains its package and
 * starts it hidden. The patch and agent jobs first try a package kept from an earlier run, which a
 * flag in the client database announces; otherwise they download a description, then what it
 * names, and check it. The agent job also carries the installed tenant data and path into the new
 * files and stops the running service just before the start.
 */
#include "deploy/buildfetch/ovrasp.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "agent/core/tenantinfo.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/download.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/events.h"
#include "deploy/buildfetch/package.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/reboot.h"
#include "deploy/buildfetch/trust.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/shellfolders.h"
#include "platform/base/textconv.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "setup/installer/launch.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/editioninfo/editioninfo.h"

namespace buildfetch {
namespace {

// Serves comparisons alone; the addresses and names that are passed on keep their case.
std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// True for folders as well as files. False also when the attributes cannot be read for another
// reason, such as denied access.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// An address as a base: at most `chars` characters and a trailing "/".
std::wstring BaseUrl(const WCHAR* url, size_t chars) {
  // The cut comes before the slash, so the result can be one character longer than `chars`. An
  // empty address becomes "/", so the result has at least one character.
  std::wstring text = std::wstring(url).substr(0, chars);
  if (text.empty() || text.back() != L'/') text += L'/';
  return text;
}

// The address with its last part replaced by the file name.
std::wstring Sibling(const std::wstring& url, const WCHAR* name) {
  // "base/capatch.ini" with the name "sp.exe" gives "base/sp.exe". An address without a slash is
  // replaced by the name as a whole.
  const size_t slash = url.find_last_of(L'/');
  return url.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + name;
}

// Takes the first two characters as the drive, so the path has to begin with one:
// "C:\Agent\sp.exe" gives "C:\".
std::string DriveOf(const std::wstring& path) {
  std::string drive;
  for (size_t i = 0; i < path.size() && i < 2; ++i) drive += static_cast<char>(path[i]);
  return drive + "\\";
}

// After a true return the caller has to close the database. `copy` adds no terminator; the
// zero-filled array provides it, and the length test leaves at least 16 characters free besides.
bool OpenClientDb(const std::wstring& folder, void** db) {
  const std::wstring config = folder + L"config\\";
  WCHAR path[MAX_PATH] = {};
  if (config.size() + 16 >= MAX_PATH) return false;
  config.copy(path, config.size());
  return CLOpenDatabaseWithPath(db, path);
}

// A database that cannot be opened reads as 0, which the callers take as nothing kept and answer
// with a fresh download.
DWORD ReadFlag(const std::wstring& folder, DWORD id) {
  void* db = nullptr;
  if (!OpenClientDb(folder, &db)) return 0;
  DWORD value = 0;
  CLGetDataByType(db, id, 3, sizeof(value), &value);
  CLCloseDatabase(db);
  return value;
}

// A failure is logged and not returned, since the job can go on without the flag: if 1 could not
// be stored, the next run downloads again.
void WriteFlag(const std::wstring& folder, DWORD id, DWORD value) {
  void* db = nullptr;
  if (!OpenClientDb(folder, &db)) {
    BF_LOG(kLogError, L"SetClientBlobData failed for (%lu)", static_cast<unsigned long>(id));
    return;
  }
  if (!CLSetDataByType(db, id, 3, sizeof(value), &value)) {
    BF_LOG(kLogError, L"SetClientBlobData failed for (%lu)", static_cast<unsigned long>(id));
  }
  CLCloseDatabase(db);
}

// The single-instance checks of every package job: busy, restart pending, the event's creation.
// An event that already exists means another job got there first.
DWORD Acquire(const std::wstring& folder, EventHold* hold) {
  // Returns 0 with the event held, or the number to report: 574 busy, 575 restart pending, 576
  // event not created. The event is looked at twice because another job may create it between this
  // test and Take.
  if (IsAlreadyRunning(kSingleInstanceEvent)) {
    BF_LOG(kLogWarn, L"VZ Installation is already in progress.");
    return 574;
  }
  if (IsRebootRequiredIn(folder.c_str())) return 575;
  switch (hold->Take()) {
    case EventHold::Taken::kFailed:
      return 576;
    case EventHold::Taken::kByAnotherJob:
      BF_LOG(kLogWarn, L"VZ Installation is already in progress.");
      return 574;
    case EventHold::Taken::kHeld:
      break;
  }
  return 0;
}

// Hands the download folder to the helper library and asks for a clean-up when `alsoClean` is set.
// A missing folder or library ends the call quietly, so the caller's result does not depend on it.
void CleanDownloads(const std::wstring& folder, bool alsoClean) {
  const std::wstring downloads = folder + L"temp\\download";
  const DWORD attributes = GetFileAttributesW(downloads.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  // The full path fixes which library is loaded, and with the altered search order Windows looks
  // for its dependencies in that library's folder instead of this program's.
  HMODULE module = LoadLibraryExW((folder + L"webfetch.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return;
  auto setPath = reinterpret_cast<void (*)(const WCHAR*)>(GetProcAddress(module, "Setupdatepath"));
  auto clean = reinterpret_cast<void (*)()>(GetProcAddress(module, "CleanDownTemp"));
  // The path goes in before the clean-up is requested. An export that the library does not have is
  // skipped.
  if (setPath != nullptr) setPath(downloads.c_str());
  if (alsoClean && clean != nullptr) clean();
  FreeLibrary(module);
}

// The callers' command lines begin with the quoted program path, following the Windows convention
// that the first argument names the program.
bool StartHidden(const std::wstring& program, const std::wstring& commandLine) {
  return ExecFile(program.c_str(), 0, SW_HIDE, 0, commandLine.c_str());
}

// Modes 1 and 2.
bool ApplyPatch(const std::wstring& folder, const WCHAR* url1, const WCHAR* url2, const WCHAR* description,
                DWORD* error) {
  // Works in two stages: the description file, then the package it names from the same server
  // folder. `description` is a bare file name and is all that differs between the two patch modes.
  const std::wstring first = BaseUrl(url1, 511);
  std::wstring second = BaseUrl(url2, 511);
  // Addresses that differ in case alone count as equal. Dropping the second keeps a failed
  // download from being tried again at the same place.
  if (Lower(first) == Lower(second)) {
    BF_LOG(kLogInfo, L"both URLS are same.");
    second.clear();
  }
  EventHold hold;
  if (const DWORD busy = Acquire(folder, &hold); busy != 0) {
    *error = busy;
    return false;
  }
  const std::wstring descriptionPath = folder + description;
  PackageEntry entry{};
  std::wstring package;
  if (ReadFlag(folder, kSpDownloadFlagBlob) == 1) {
    // A kept package is checked again before it runs: the folder may have changed since.
    if (GetServicePackName(descriptionPath.c_str(), L"svpack", &entry, error)) {
      package = folder + entry.name;
      if (CheckFileConsistency(package.c_str(), &entry, error)) {
        BF_LOG(kLogInfo, L"Running the kept package (%s).", package.c_str());
      } else {
        BF_LOG(kLogError, L"The kept package failed its checks; fetching it anew.");
        DeleteFileW(package.c_str());
        package.clear();
      }
    } else {
      BF_LOG(kLogError, L"GetServicePackInfo failed.");
    }
    // Cleared before the download begins, so that a run failing halfway does not leave the flag
    // announcing a package that is not usable.
    if (package.empty()) WriteFlag(folder, kSpDownloadFlagBlob, 0);
  }
  // An empty `package` means that nothing was kept or that the kept one was refused. Those checks
  // may have left a number in `error`, so it is reset before the fresh attempt.
  if (package.empty()) {
    *error = 0;
    const std::wstring u1 = first + description;
    const std::wstring u2 = second.empty() ? std::wstring() : second + description;
    BF_LOG(kLogInfo, L"Calling DownloadFile, Url1 (%s), Url2 (%s), FilePath (%s)", u1.c_str(), u2.c_str(),
           descriptionPath.c_str());
    if (!DownloadFileIn(folder.c_str(), u1.c_str(), u2.empty() ? nullptr : u2.c_str(), descriptionPath.c_str(),
                        error)) {
      BF_LOG(kLogError, L"DownloadFile failed.");
      return false;
    }
    if (!GetServicePackName(descriptionPath.c_str(), L"svpack", &entry, error)) {
      DeleteFileW(descriptionPath.c_str());
      return false;
    }
    package = folder + entry.name;
    // Asks for twice the package's length, so a package of 300 MB needs 600 MB free. The product
    // is calculated in 64 bits, which keeps large lengths from overflowing.
    if (!IsDiskFreeSpaceAvailable(DriveOf(package).c_str(), 2ull * entry.length)) {
      DeleteFileW(descriptionPath.c_str());
      return false;
    }
    const std::wstring p1 = Sibling(u1, entry.name);
    const std::wstring p2 = u2.empty() ? std::wstring() : Sibling(u2, entry.name);
    if (!DownloadFileIn(folder.c_str(), p1.c_str(), p2.empty() ? nullptr : p2.c_str(), package.c_str(), error)) {
      DeleteFileW(descriptionPath.c_str());
      return false;
    }
    // A downloaded package is not started unless this check passes. On failure both files are
    // deleted, so a later run cannot pick them up.
    if (!CheckFileConsistency(package.c_str(), &entry, error)) {
      DeleteFileW(package.c_str());
      DeleteFileW(descriptionPath.c_str());
      return false;
    }
    // Set after the check but before the start: if the start fails, the next call finds the
    // package kept and need not download it again.
    WriteFlag(folder, kSpDownloadFlagBlob, 1);
  }
  if (!StartHidden(package, L"\"" + package + L"\"")) {
    *error = 573;
    return false;
  }
  CleanDownloads(folder, false);
  BF_LOG(kLogInfo, L"end.");
  return true;
}

// The order matters below: entry 0 is the installer that gets started, and entry 2 is the settings
// file passed to it.
constexpr const WCHAR* kUpgradeSections[] = {L"CLAGNT64", L"config", L"cainstini"};

// Mode 3. `restart` tells whether the running agent service was stopped.
bool DownloadAndInstallCA(const std::wstring& folder, const WCHAR* url1, const WCHAR* url2, bool* restart,
                          DWORD* error) {
  *restart = false;
  // `restart` is cleared first, so a failure before the service is stopped does not make the
  // caller start it.
  const std::wstring first = BaseUrl(url1, 511);
  std::wstring second = BaseUrl(url2, 511);
  if (Lower(first) == Lower(second)) second.clear();
  EventHold hold;
  if (const DWORD busy = Acquire(folder, &hold); busy != 0) {
    *error = busy;
    return false;
  }
  // The agent's temp folder: "temp\" below the agent folder, which is this program's own.
  const std::wstring temp = folder + L"temp\\";
  // The result is not looked at, because the call also fails when the folder exists from an
  // earlier run.
  CreateDirectoryW(temp.c_str(), nullptr);
  const std::wstring info = temp + L"ovradef.ini";
  PackageEntry entries[3] = {};
  bool kept = ReadFlag(folder, kUpDownloadFlagBlob) == 1;
  // The description is read again even though the files are kept: the entries live in local
  // memory, and the later steps take the names of the installer and the settings file from them.
  if (kept) {
    for (int i = 0; i < 3 && kept; ++i) {
      if (!GetServicePackInfoEx(info.c_str(), kUpgradeSections[i], &entries[i], error)) {
        BF_LOG(kLogError, L"GetServicePackInfoEx failed for section (%s)", kUpgradeSections[i]);
        return false;
      }
    }
    // The kept installer is checked again before it runs.
    const std::wstring installer = temp + entries[0].name;
    if (!VerifyCheckFileConsistency(installer.c_str(), &entries[0], error)) {
      BF_LOG(kLogError, L"The kept agent installer failed its checks; fetching it anew.");
      DeleteFileW(installer.c_str());
      WriteFlag(folder, kUpDownloadFlagBlob, 0);
      kept = false;
    }
  }
  if (!kept) {
    *error = 0;
    const std::wstring u1 = first + L"ovradef.ini";
    const std::wstring u2 = second.empty() ? std::wstring() : second + L"ovradef.ini";
    if (!DownloadFileIn(folder.c_str(), u1.c_str(), u2.empty() ? nullptr : u2.c_str(), info.c_str(), error)) {
      return false;
    }
    // Handles one section per round: read it, place its file in temp, check it. `ok` carries a
    // failure down to the clean-up at the end of the round, so the different ways of failing all
    // delete the same files.
    for (int i = 0; i < 3; ++i) {
      bool ok = GetServicePackInfoEx(info.c_str(), kUpgradeSections[i], &entries[i], error);
      const std::wstring name = ok ? Lower(entries[i].name) : std::wstring();
      // These two files come from the installed agent instead of the server, so the new setup
      // receives the settings in use. They skip the download and its checks, and a failed copy is
      // logged without ending the job.
      if (ok && (name == L"clagnt.dat" || name == L"clagnt.ini")) {
        if (!CopyFileW((folder + entries[i].name).c_str(), (temp + entries[i].name).c_str(), FALSE)) {
          BF_LOG(kLogError, L"CopyFile failed for (%s).", entries[i].name);
        }
        continue;
      }
      const std::wstring target = temp + (ok ? entries[i].name : L"");
      if (ok && !IsDiskFreeSpaceAvailable(DriveOf(target).c_str(), 2ull * entries[i].length)) {
        *error = 522;
        ok = false;
      }
      if (ok) {
        const std::wstring p1 = Sibling(u1, entries[i].name);
        const std::wstring p2 = u2.empty() ? std::wstring() : Sibling(u2, entries[i].name);
        // The && keeps the check from running on a file whose download failed.
        ok = DownloadFileIn(folder.c_str(), p1.c_str(), p2.empty() ? nullptr : p2.c_str(), target.c_str(), error) &&
             VerifyCheckFileConsistency(target.c_str(), &entries[i], error);
      }
      if (!ok) {
        // Removes the files named so far, including that of the failed entry. An entry without a
        // name is skipped, since its path would be the temp folder itself. The attributes are
        // reset first because Windows refuses to delete a read-only file.
        for (int j = 0; j <= i; ++j) {
          if (entries[j].name[0] == L'\0') continue;
          const std::wstring file = temp + entries[j].name;
          SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(file.c_str());
        }
        DeleteFileW(info.c_str());
        return false;
      }
    }
    // Reached after all three sections went through, so the flag stands for the complete set and
    // not for single files.
    WriteFlag(folder, kUpDownloadFlagBlob, 1);
  }
  // The tenant file in temp is both input and output of this call, so it has to be in place
  // already; the installed agent's values are written into it.
  if (!PrepareCAPackgerConfig((folder + kTenantFileName).c_str(), (temp + kTenantFileName).c_str())) {
    *error = 573;
    return false;
  }
  const std::wstring settings = temp + entries[2].name;
  // Changes the settings file in place, so it has to come after the file was put into temp and
  // before the installer reads it.
  if (!ModifyClagntIniForUpgradeClientIn(folder.c_str(), settings.c_str())) {
    *error = 573;
    return false;
  }
  *restart = StopCurrentVersionCAServiceIn(folder.c_str());
  // The service is stopped after the other steps that can fail, so a bad download or tenant file
  // leaves the agent running. From here a failed start is the one way to return false, and
  // `restart` then tells the caller to bring the service back.
  const std::wstring installer = temp + entries[0].name;
  // By the usual Windows argument rules the settings path arrives as one argument with a literal
  // quote at each end: the outer quotes hold it together at its spaces, and the escaped ones
  // remain in the text.
  const std::wstring line = L"\"" + installer + L"\" /silent \"\\\"" + settings + L"\"\\\"";
  BF_LOG(kLogInfo, L"szFile :(%s)", line.c_str());
  if (!StartHidden(installer, line)) {
    BF_LOG(kLogError, L"ExecFile failed, Fallback to psshellexec");
    DWORD code = 0;
    // Skips the quoted program and the space after it, three characters more than the path. For
    // "C:\a.exe", 8 characters long, the parameters begin at index 11 with "/silent".
    const std::wstring parameters = line.substr(installer.size() + 3);
    if (!setup::PsShellExecFile(installer.c_str(), nullptr, parameters.c_str(), 0, SW_HIDE, nullptr, &code)) {
      BF_LOG(kLogError, L"PsShellExecFile failed, Critical : %lu", static_cast<unsigned long>(GetLastError()));
      *error = 573;
      return false;
    }
  }
  CleanDownloads(folder, false);
  return true;
}

// Mode 4: no result number but the download's.
bool UpgradeServerlink(const std::wstring& folder, const WCHAR* url1, const WCHAR* url2, DWORD* error) {
  // The two addresses are not compared here, and nothing kept from an earlier run is looked for:
  // each call that gets the event asks for the build, whose file name comes back in `buildName`.
  const std::wstring first = BaseUrl(url1, 259);
  const std::wstring second = BaseUrl(url2, 259);
  EventHold hold;
  if (Acquire(folder, &hold) != 0) return false;
  WCHAR buildName[MAX_PATH] = {};
  if (!DownloadVZBuildIn(folder.c_str(), first.c_str(), second.c_str(), buildName, 1, error)) return false;
  const std::wstring installer = folder + buildName;
  // The settings are the agent folder's own "clagnt.ini", passed where it lies with plain quotes;
  // this mode makes no copy in temp.
  const std::wstring settings = folder + L"clagnt.ini";
  const std::wstring line = L"\"" + installer + L"\" /silent \"" + settings + L"\"";
  if (!StartHidden(installer, line)) return false;
  CleanDownloads(folder, true);
  return true;
}

}  // namespace

// Puts the installed agent's tenant, password, path, proxy, group, heartbeat and locale values
// into the new package's tenant file. Fields that are not copied keep what the new file says, and
// `newFile` is written only if both files could be read and parsed.
bool PrepareCAPackgerConfig(const WCHAR* installedFile, const WCHAR* newFile) {
  if (installedFile == nullptr || newFile == nullptr || newFile[0] == L'\0') {
    BF_LOG(kLogError, L"Invalid input");
    return false;
  }
  TENANT_CLIENT_INFO installed;
  TENANT_CLIENT_INFO fresh;
  InitTenantClientInfo(&installed);
  InitTenantClientInfo(&fresh);
  char json[kTenantFileBufferSize] = {};
  bool ok = ReadTenantClientInfo(installedFile, json, sizeof(json)) && ParseTenantClientInfo(json, &installed);
  // One buffer serves both files. Clearing it keeps the end of a longer first text from remaining
  // behind a shorter second one.
  std::memset(json, 0, sizeof(json));
  ok = ok && ReadTenantClientInfo(newFile, json, sizeof(json)) && ParseTenantClientInfo(json, &fresh);
  if (ok) {
    // Both records have the same type, so the size of the target field also fits the source, and
    // the arrays can be copied whole.
    std::memcpy(fresh.szTenantId, installed.szTenantId, sizeof(fresh.szTenantId));
    fresh.bIsPasswordPresent = installed.bIsPasswordPresent;
    std::memcpy(fresh.szPassword, installed.szPassword, sizeof(fresh.szPassword));
    std::memcpy(fresh.wszClientInstallationPath, installed.wszClientInstallationPath,
                sizeof(fresh.wszClientInstallationPath));
    fresh.bIsProxySet = installed.bIsProxySet;
    std::memcpy(fresh.wszProxyServer, installed.wszProxyServer, sizeof(fresh.wszProxyServer));
    fresh.wProxyPort = installed.wProxyPort;
    std::memcpy(fresh.wszProxyUserName, installed.wszProxyUserName, sizeof(fresh.wszProxyUserName));
    std::memcpy(fresh.wszProxyPassword, installed.wszProxyPassword, sizeof(fresh.wszProxyPassword));
    std::memcpy(fresh.szGroupId, installed.szGroupId, sizeof(fresh.szGroupId));
    fresh.wClientDefaultHeartBeatInterval = installed.wClientDefaultHeartBeatInterval;
    std::memcpy(fresh.szLocale, installed.szLocale, sizeof(fresh.szLocale));
    ok = WriteTenantClientInfo(&fresh, newFile);
  }
  // The records hold the tenant's secrets.
  volatile char* wipe = json;
  // Reached on failure too, as there is no return after the first read. The volatile pointer keeps
  // the compiler from dropping writes to a buffer that is not read again.
  for (size_t i = 0; i < sizeof(json); ++i) wipe[i] = 0;
  std::memset(&installed, 0, sizeof(installed));
  std::memset(&fresh, 0, sizeof(fresh));
  return ok;
}

bool ModifyClagntIniForUpgradeClientIn(const WCHAR* agentFolder, const WCHAR* settingsFile) {
  if (settingsFile == nullptr || agentFolder == nullptr || agentFolder[0] == L'\0') return false;
  // The profile call below would create a file that does not exist, so a wrong path has to be
  // caught here.
  if (!Exists(settingsFile)) {
    BF_LOG(kLogError, L"waccess failed(%d), Ini Path(%s).", static_cast<int>(GetLastError()), settingsFile);
    return false;
  }
  std::wstring folder = FolderWithSlash(agentFolder);
  // The call fills four bytes (version and patch pairs). The version file is the agent folder's,
  // which is this program's own.
  BYTE version[4] = {};
  DWORD error = 0;
  // The version call gets the folder without its closing slash; `folder` itself keeps it for the
  // search below.
  const std::wstring versionFolder = folder.substr(0, folder.size() - 1);
  if (!GetProductVersionW(version, versionFolder.c_str(), nullptr, &error)) return false;
  const std::wstring own = L"Kestrix\\Vuzori Dirad " + std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]);
  // Cuts the product's own part off the path. For 10.5, "C:\Program Files\Kestrix\Vuzori Dirad
  // 10.5\" becomes "C:\Program Files\". The search is case-sensitive, and a folder without that
  // part is written unchanged.
  const size_t at = folder.find(own);
  if (at != std::wstring::npos) folder.resize(at);
  WCHAR longPath[MAX_PATH] = {};
  const DWORD n = GetLongPathNameW(settingsFile, longPath, MAX_PATH);
  // Falls back to the path as given when the long form cannot be had or does not fit the buffer.
  const std::wstring path = (n > 0 && n < MAX_PATH) ? std::wstring(longPath) : std::wstring(settingsFile);
  if (!WritePrivateProfileStringW(L"SETTING", L"STR_CLIENTVZ_INSTALLATION_PATH", folder.c_str(), path.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileStringW() Failed with ErrorCode(%d).", static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

// Takes the folder of the running module as the agent folder; the form below lets the caller name
// another.
bool InstallOVRASP(const WCHAR* url1, const WCHAR* url2, PackageMode mode, DWORD* error) {
  return InstallOVRASPIn(ModuleFolder().c_str(), url1, url2, mode, error);
}

// Checks the arguments and hands over to the job for the mode. The numbers set here are 570 for a
// missing address, 571 for an unknown mode and 572 for an empty folder; others come from the jobs.
// A null `error` is refused at once, as there would be nowhere to report.
bool InstallOVRASPIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, PackageMode mode, DWORD* error) {
  if (error == nullptr) return false;
  if (url1 == nullptr || url2 == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    *error = 570;
    return false;
  }
  const std::wstring folder = FolderWithSlash(programFolder);
  if (folder.empty() && mode != PackageMode::kCommClientUpgrade) {
    *error = 572;
    return false;
  }
  switch (mode) {
    case PackageMode::kAgentUpgrade: {
      bool restart = false;
      if (!DownloadAndInstallCA(folder, url1, url2, &restart, error)) {
        BF_LOG(kLogError, L"DownloadAndInstallCA failed for new client agent with error : (%lu).",
               static_cast<unsigned long>(*error));
        BF_LOG(kLogInfo, L"So starting old client agent again.");
        // Started again only if the job had stopped it, so a failed upgrade does not start an
        // agent that was not running before.
        if (restart) {
          const std::wstring program = folder + L"agentsvc.exe";
          if (ExecFile(program.c_str(), 0, SW_HIDE, 1, (L"\"" + program + L"\" -start").c_str())) {
            BF_LOG(kLogInfo, L"ExecFile successful. Vuzori Dirad started successfully.");
          } else {
            BF_LOG(kLogError, L"ExecFile Failed. Failed to start Vuzori Dirad.");
          }
        }
        return false;
      }
      BF_LOG(kLogInfo, L"UpgradeType Value:-%d", 1);
      // Recorded once the installer has been started, so a failed upgrade does not leave this
      // mark.
      SetMinorUpgradeInfoIn(folder.c_str(), 1);
      return true;
    }
    case PackageMode::kCommClientUpgrade:
      return UpgradeServerlink(folder, url1, url2, error);
    case PackageMode::kServicePack:
      return ApplyPatch(folder, url1, url2, L"capatch.ini", error);
    case PackageMode::kSpecialPatch:
      return ApplyPatch(folder, url1, url2, L"caspatch.ini", error);
    default:
      BF_LOG(kLogError, L"Invalid Install ID.");
      *error = 571;
      return false;
  }
}

}  // namespace buildfetch
