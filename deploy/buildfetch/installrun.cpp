/*
 * Runs the product's setup program and turns its outcome into registry entries, activity records,
 * reboot requests and one error number for the caller. RunNorvaleInstallerIn starts the setup,
 * screens its exit code with CheckErrorCode, then reads the detailed result from INSTSTS.JSON and
 * hands it to TakeActionIn. TakeActionIn either marks the new product as managed, accepts one that
 * already is, or removes a foreign one through UnInstallAV and RunVZCLEANIn. Functions ending in
 * "In" take the program folder; their short forms pass the folder of the running module. The wait
 * limit is the only state kept between calls.
 */
#include "deploy/buildfetch/installrun.h"

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <string>

#include "agent/core/osversion.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/download.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/msiconf.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/prodmodule.h"
#include "deploy/buildfetch/reboot.h"
#include "deploy/buildfetch/signature.h"
#include "deploy/buildfetch/trust.h"
#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/windows.h"
#include "setup/installer/launch.h"
#include "support/editioninfo/editioninfo.h"

namespace buildfetch {
namespace {

// Atomic, so the limit can be changed from another thread; a wait that has already begun keeps the
// limit it started with.
std::atomic<DWORD> gSetupWaitMs{kDefaultSetupWaitMs};

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// The whole file as bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  // Sharing for reading only makes the open fail while another process still has the file open for
  // writing, so a half-written result is not picked up that way.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BF_LOG(kLogError, L"Failed to open Installation result file.");
    return false;
  }
  const DWORD size = GetFileSize(file, nullptr);
  if (size == INVALID_FILE_SIZE) {
    BF_LOG(kLogError, L"_lseek failed");
    CloseHandle(file);
    return false;
  }
  bytes->assign(size, '\0');
  DWORD read = 0;
  // An empty file counts as read, since there is nothing to fetch; the JSON parser then rejects
  // it. A read shorter than the size is a failure.
  const bool ok = size == 0 || (ReadFile(file, bytes->data(), size, &read, nullptr) && read == size);
  CloseHandle(file);
  return ok;
}

// The installer's "ecd" from INSTSTS.JSON in the agent folder (else the system drive's root).
// 0 with the number set when it cannot be had.
bool ReadInstallerResult(DWORD* result, DWORD* error) {
  WCHAR folder[MAX_PATH] = {};
  std::wstring path;
  if (GetVZClientAgentPath(folder, MAX_PATH)) {
    path = folder;
  } else {
    BF_LOG(kLogError, L"GetVZClientAgentPath failed.");
    WCHAR system[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // When the buffer is too small the function returns the size it needs, so n >= MAX_PATH means
    // there is no usable path.
    if (n == 0 || n >= MAX_PATH) {
      BF_LOG(kLogError, L"GetSystemDirectory also failed.");
      *error = 554;
      return false;
    }
    path.assign(system, n);
    // Cuts the system folder down to its drive: "C:\Windows\system32" becomes "C:", and
    // FolderWithSlash below makes "C:\INSTSTS.JSON" of it.
    const size_t slash = path.find(L'\\');
    if (slash != std::wstring::npos) path.resize(slash);
  }
  path = FolderWithSlash(path.c_str()) + L"INSTSTS.JSON";
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) {
    *error = 555;
    return false;
  }
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string problems;
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &problems)) {
      BF_LOG(kLogError, L"Json parsing failed.");
      *error = 555;
      return false;
    }
    // The text may be valid JSON and still be a list or a number; looking up a member in those is
    // an error in JsonCpp, so they are refused first.
    if (root.isNull() || !root.isObject()) {
      BF_LOG(kLogError, L"Json empty");
      *error = 555;
      return false;
    }
    const Json::Value& ecd = root["ecd"];
    // A missing "ecd" reads as null and fails here too, as do a text and a negative number; asUInt
    // then cannot throw.
    if (!ecd.isUInt()) {
      BF_LOG(kLogError, L"Json parsing failed.");
      *error = 555;
      return false;
    }
    *result = ecd.asUInt();
  } catch (...) {
    // Keeps exceptions of the JSON library or of an allocation from leaving a function whose
    // callers expect only a number.
    BF_LOG(kLogError, L"Unexpected Error occured");
    *error = 555;
    return false;
  }
  return true;
}

// The product's registry key from scanchk.dat of the given folder (else the default names).
std::wstring ProductKeyFrom(const std::wstring& folder) {
  std::wstring company;
  std::wstring product;
  // A failed read is only worth a warning, because the default names are then in place and still
  // form a key path. The folder must end with a backslash.
  if (!ReadProductInfo((folder + L"scanchk.dat").c_str(), &company, &product)) {
    BF_LOG(kLogWarn, L"ReadProductInfo failed.");
  }
  return L"SOFTWARE\\" + company + L"\\" + product;
}

// Reads values of at most four characters, enough for "4", "7.60" or "10.1". A longer one does not
// fit the buffer, so the query fails and the answer is false.
bool ReadShortText(HKEY key, const WCHAR* name, std::wstring* text) {
  WCHAR buffer[5] = {};  // four characters and the terminator
  DWORD bytes = sizeof(buffer);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  // The registry may hold a string without its terminator; this keeps the assignment below inside
  // the buffer.
  buffer[4] = L'\0';
  *text = buffer;
  return true;
}

bool RestartAgent(const WCHAR* programFolder) {
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed. Failed to restart Vuzori Dirad.");
    return false;
  }
  const std::wstring program = FolderWithSlash(programFolder) + L"agentsvc.exe";
  BF_LOG(kLogInfo, L"Restarting Vuzori Dirad (%s).", program.c_str());
  // The quotes keep a program path with blanks together as one argument.
  const std::wstring line = L"\"" + program + L"\" -restart";
  if (!ExecFile(program.c_str(), 0, SW_HIDE, 1, line.c_str())) {
    BF_LOG(kLogError, L"ExecFile Failed. Failed to restart Vuzori Dirad.");
    return false;
  }
  BF_LOG(kLogInfo, L"ExecFile successful. Vuzori Dirad restarted successfully.");
  return true;
}

// The order matters: the product's window is asked to close before the uninstaller starts, and the
// cleaner comes last for what is left. The uninstaller's result is not looked at, so the cleaner
// gets its turn even after a failure.
void RemoveProduct(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, bool downloadedNow) {
  bool nt = true;
  if (IsNTPlatform(&nt) && nt) CloseVZNTOnLine();
  UnInstallAV();
  WriteErrorLogIn(programFolder, 21);
  RunVZCLEANIn(programFolder, url1, url2, downloadedNow);
}

}  // namespace

void SetSetupWaitLimit(DWORD milliseconds) { gSetupWaitMs = milliseconds; }

// True means only that the code is none of the listed ones, not that the setup succeeded; the
// caller goes on to examine the result. A listed code is written to both the activity list and the
// status file. The largest, 5001, fits the WORD of the activity number.
bool CheckErrorCode(DWORD exitCode) {
  switch (exitCode) {
    case 125:
    case 127:
    case 128:
    case 130:
    case 131:
    case 5001:
      BF_LOG(kLogError, L"error code match found.");
      WriteErrorLog(static_cast<WORD>(exitCode));
      WriteErrorLogInJson(exitCode);
      return false;
    default:
      return true;
  }
}

int RunNorvaleInstaller(const WCHAR* setupPath, const WCHAR* parameters, const WCHAR* url1, const WCHAR* url2,
                        bool wait, DWORD* installerResult, bool downloadedNow, DWORD* error) {
  // The temporary string from ModuleFolder lives until the whole call has returned, so the pointer
  // stays valid throughout.
  return RunNorvaleInstallerIn(ModuleFolder().c_str(), setupPath, parameters, url1, url2, wait, installerResult,
                               downloadedNow, error);
}

// Returns 1 when TakeActionIn accepted the result, 2 when the setup was started without waiting,
// and 0 otherwise. The error number is set in the successful cases too, so the return value
// decides, not the number. installerResult is written only after the status file has been read; on
// earlier exits it keeps the caller's value.
int RunNorvaleInstallerIn(const WCHAR* programFolder, const WCHAR* setupPath, const WCHAR* parameters,
                          const WCHAR* url1, const WCHAR* url2, bool wait, DWORD* installerResult, bool downloadedNow,
                          DWORD* error) {
  if (setupPath == nullptr || parameters == nullptr || url1 == nullptr || url2 == nullptr ||
      installerResult == nullptr || error == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    // error may itself be the null argument, hence the second test before writing to it.
    if (error != nullptr) *error = 550;
    WriteErrorLogInJson(550);
    return 0;
  }
  WriteErrorLogIn(programFolder, 14);
  // CreateProcessW may modify its command line, so it is built in a string of its own and passed
  // through data(). The path is quoted because no separate program name is given and a blank would
  // otherwise split it.
  std::wstring commandLine = L"\"" + std::wstring(setupPath) + L"\" " + parameters;
  BF_LOG(kLogInfo, L"Installation path:- (%s).", commandLine.c_str());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  DWORD exitCode = 0;
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    BF_LOG(kLogError, L"CreateProces failed - Error Code (%d) so calling PsShellExec",
           static_cast<int>(GetLastError()));
    // The program is handed over apart from its parameters, so a path with blanks stays whole.
    if (!setup::PsShellExecFile(setupPath, nullptr, parameters, wait ? 1 : 0, SW_HIDE, nullptr, &exitCode)) {
      BF_LOG(kLogError, L"PsShellExecFile failed for AV installtion, Critical : %lu",
             static_cast<unsigned long>(GetLastError()));
      *error = 552;
      WriteErrorLogInJson(552);
      return 0;
    }
    if (!wait) {
      BF_LOG(kLogInfo, L"call is UnBlocking.");
      *error = 553;
      return 2;
    }
  } else if (!wait) {
    BF_LOG(kLogInfo, L"call is UnBlocking.");
    // Closing the handles does not stop the setup; it only gives up our means to watch it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    *error = 553;
    return 2;
  } else {
    // A setup that never ends must not hold the single-instance event for ever.
    const DWORD waited = WaitForSingleObject(info.hProcess, gSetupWaitMs.load());
    // Covers a failed wait as well as the time limit. The setup is not ended, only our handles are
    // closed, and its result is not read.
    if (waited != WAIT_OBJECT_0) {
      BF_LOG(kLogError, L"Setup did not end within (%lu) ms.", static_cast<unsigned long>(gSetupWaitMs.load()));
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      *error = 557;
      WriteErrorLogInJson(557);
      return 0;
    }
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  BF_LOG(kLogInfo, L"GetExitCodeProcess: exitcode - (%d).", static_cast<int>(exitCode));
  if (!CheckErrorCode(exitCode)) {
    BF_LOG(kLogError, L"CheckErrorCode failed.");
    *error = 557;
    return 0;
  }
  // For these two the exit code itself is the result, so the status file is not consulted.
  // TakeActionIn answers false for both, leaving 703 for 138 and 704 for 117, and the return is 0
  // in either case.
  if (exitCode == 138 || exitCode == 117) {
    if (!TakeActionIn(programFolder, exitCode, url1, url2, downloadedNow, error)) {
      BF_LOG(kLogError, L"TakeAction failed.");
    }
    return 0;
  }
  DWORD result = 0;
  // The error number, 554 or 555, has already been set by the reader.
  if (!ReadInstallerResult(&result, error)) return 0;
  BF_LOG(kLogInfo, L"ecd: %lu", static_cast<unsigned long>(result));
  *installerResult = result;
  if (!TakeActionIn(programFolder, result, url1, url2, downloadedNow, error)) {
    BF_LOG(kLogError, L"TakeAction failed.");
    return 0;
  }
  BF_LOG(kLogInfo, L"end.");
  return 1;
}

bool TakeAction(DWORD installerResult, const WCHAR* url1, const WCHAR* url2, bool downloadedNow, DWORD* error) {
  return TakeActionIn(ModuleFolder().c_str(), installerResult, url1, url2, downloadedNow, error);
}

// True means that a product managed by this agent is in place: newly installed, or found with the
// right version. The cases that return false still do their work first, such as removal or a
// reboot request, and leave a number that tells them apart.
bool TakeActionIn(const WCHAR* programFolder, DWORD installerResult, const WCHAR* url1, const WCHAR* url2,
                  bool downloadedNow, DWORD* error) {
  if (url1 == nullptr || url2 == nullptr || error == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  BF_LOG(kLogInfo, L"INSTALLATION RESULT (%d)", static_cast<int>(installerResult));
  switch (installerResult) {
    case kInstVzSuccess: {
      BF_LOG(kLogInfo, L"VZ Installation successful.");
      DWORD trustError = 0;
      const bool trusted = TrustMe(&trustError);
      // Each way out after this point has to run untrust before it returns, and it undoes the
      // trust only if TrustMe had granted it.
      auto untrust = [&] {
        if (trusted) UntrustMe(&trustError);
      };
      // "4" is the value that IsAdminConAVIn later requires before it accepts an installed product
      // as managed.
      if (!SetRegistryEntry(programFolder, L"CType", L"4")) {
        BF_LOG(kLogWarn, L"SetRegistryEntry for Ctype failed.");
        untrust();
        *error = 561;
        WriteErrorLogInJson(561);
        return false;
      }
      WCHAR version[260] = {};
      DWORD versionError = 0;
      if (!GetVersionStringW(version, 260, &versionError)) {
        BF_LOG(kLogError, L"GetVersionString failed.");
        untrust();
        *error = 561;
        return false;
      }
      // IsAdminConAVIn compares this entry with the agent's version on later runs.
      if (!SetRegistryEntry(programFolder, L"AdminConsoleVersion", version)) {
        BF_LOG(kLogError, L"SetRegistryEntry for Admncon failed.");
        untrust();
        *error = 561;
        return false;
      }
      untrust();
      // The trust is given back before the activity is recorded and the agent restarted; from here
      // on the installation counts as successful.
      WriteErrorLogIn(programFolder, 16);
      *error = 565;
      // 565 stays when the agent could not be restarted, 568 says that it was; both come with a
      // true return.
      if (RestartAgent(programFolder)) *error = 568;
      return true;
    }
    case 102:
    case 109:
    case 134: {
      BYTE version[2] = {};
      DWORD versionError = 0;
      // Without the agent's own version no comparison is possible, so the product is treated as
      // foreign and goes on to the removal below.
      if (!GetVersionNumericW(version, nullptr, nullptr, &versionError)) {
        BF_LOG(kLogError, L"GetVersionNumeric failed.");
      } else {
        // Both flags start as true because IsAdminConAVIn only ever clears them.
        bool ctypeRight = true;
        bool versionRight = true;
        if (IsAdminConAVIn(programFolder, version, &ctypeRight, &versionRight)) {
          BF_LOG(kLogInfo, L"AV is of AdminCon.");
          *error = 564;
          // The product's files already match here; only the registry entry can be out of step.
          // With agent version 10.1 and a stored "10.0", the entry is rewritten as "10.1" and the
          // product is kept.
          if (versionRight) return true;
          DWORD trustError = 0;
          const bool trusted = TrustMe(&trustError);
          const std::wstring text = std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]);
          const bool written = SetRegistryEntry(programFolder, L"AdminConsoleVersion", text.c_str());
          if (trusted) UntrustMe(&trustError);
          if (!written) {
            BF_LOG(kLogError, L"SetRegistryEntry for KVX ver failed.");
            *error = 561;
            return false;
          }
          return true;
        }
      }
      BF_LOG(kLogInfo, L"AV is not of KVX.");
      RemoveProduct(programFolder, url1, url2, downloadedNow);
      // Only result 109 respects a prompt that was shown before; 102 and 134 ask for the reboot
      // each time.
      if (installerResult != 109 || !IsRebootPromptAlreadyShownIn(programFolder)) {
        PutRebootRequiredIn(programFolder, static_cast<int>(installerResult));
      }
      WriteErrorLogIn(programFolder, 23);
      *error = 562;
      return false;
    }
    case 106:
      // Unlike the cases above, the product is removed without checking whether it is a managed
      // one.
      RemoveProduct(programFolder, url1, url2, downloadedNow);
      PutRebootRequiredIn(programFolder, 106);
      WriteErrorLogIn(programFolder, 23);
      *error = 562;
      return false;
    case 110:
      // Nothing is removed and no activity is recorded here; the reboot request is the whole
      // action.
      PutRebootRequiredIn(programFolder, 110);
      *error = 567;
      return false;
    case 117:
      // This case can be reached by the exit code as well as by the status file; it asks for no
      // reboot, unlike 138.
      WriteErrorLogIn(programFolder, 28);
      WriteErrorLogIn(programFolder, 17);
      *error = 704;
      return false;
    case 126:
      WriteErrorLogIn(programFolder, 17);
      PutRebootRequiredIn(programFolder, 126);
      WriteErrorLogIn(programFolder, 23);
      *error = 566;
      return false;
    case 138:
      WriteErrorLogIn(programFolder, 27);
      PutRebootRequiredIn(programFolder, 138);
      *error = 703;
      return false;
    default:
      // Any number without a case of its own ends here, including one that a newer setup might
      // report.
      BF_LOG(kLogError, L"Other Installation Error.");
      WriteErrorLogIn(programFolder, 17);
      *error = 563;
      return false;
  }
}

bool IsAdminConAV(const BYTE* version, bool* ctypeRight, bool* versionRight) {
  return IsAdminConAVIn(ModuleFolder().c_str(), version, ctypeRight, versionRight);
}

// Looks in the product's own folder, found through its App Paths key. The caller must set both
// flags to true beforehand. A differing registry version clears versionRight but does not by
// itself give false: the version bytes in MSICONF.DAT decide. When CType cannot be read the answer
// is false while ctypeRight stays true.
bool IsAdminConAVIn(const WCHAR*, const BYTE* version, bool* ctypeRight, bool* versionRight) {
  if (version == nullptr || ctypeRight == nullptr || versionRight == nullptr) return false;
  WCHAR folder[MAX_PATH] = {};
  if (!GetVZPath(folder, MAX_PATH)) {
    BF_LOG(kLogError, L"GetVZPath failed.");
    return false;
  }
  const std::wstring productFolder = FolderWithSlash(folder);
  const std::wstring keyPath = ProductKeyFrom(productFolder);
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (opened != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegOpenKeyEx failed - errorMsg (%d).", static_cast<int>(opened));
    return false;
  }
  std::wstring ctype;
  if (!ReadShortText(key, L"CType", &ctype)) {
    RegCloseKey(key);
    return false;
  }
  if (!EqualNoCase(ctype, L"4")) {
    BF_LOG(kLogError, L"Value Data:(%s) is not Proper.", ctype.c_str());
    *ctypeRight = false;
    RegCloseKey(key);
    return false;
  }
  std::wstring stored;
  // A missing or overlong value counts as a wrong version, so the caller rewrites it.
  const bool read = ReadShortText(key, L"AdminConsoleVersion", &stored);
  RegCloseKey(key);
  // Must have the same form as the text that TakeActionIn writes when it repairs the entry: bytes
  // 10 and 1 give "10.1".
  const std::wstring expected = std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]);
  if (!read || !EqualNoCase(stored, expected)) {
    BF_LOG(kLogError, L"KVX Version (%s) is not Proper.", stored.c_str());
    *versionRight = false;
  }
  BYTE record[kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  if (!ReadMsiConfMainRecord((productFolder + L"MSICONF.DAT").c_str(), record, &error)) return false;
  const BYTE major = record[kMsiConfMajorOffset];
  const BYTE minor = record[kMsiConfMinorOffset];
  BF_LOG(kLogInfo, L"CFGetClientVersion returned (%d.%d)", major, minor);
  // Both bytes must be equal; a newer product is refused just like an older one.
  if (major != version[0] || minor != version[1]) return false;
  BF_LOG(kLogInfo, L"Installed AV is of KVX.");
  return true;
}

// Records activity 19 after a successful launch of the uninstaller and 20 after a failed one. When
// no product folder is found it returns false without a record.
bool UnInstallAV() {
  WCHAR folder[512] = {};
  if (!GetVZPath(folder, 512)) {
    BF_LOG(kLogWarn, L"calling GetVZPathEx now.");
    if (!GetVZPathEx(folder, TRUE)) {
      BF_LOG(kLogError, L"GetVZPathEx also failed.");
      return false;
    }
  }
  const std::wstring productFolder = FolderWithSlash(folder);
  bool nt = true;
  if (IsNTPlatform(&nt) && nt) {
    // The online service program is told to remove itself while its file still exists, before the
    // uninstaller runs. A failure is logged and does not stop the uninstallation.
    const std::wstring program = productFolder + kOnlineServiceProgram;
    const std::wstring line = L"\"" + program + L"\" -remove";
    if (!ExecFile(program.c_str(), 0, SW_HIDE, 1, line.c_str())) BF_LOG(kLogError, L"ExecFile failed.");
  }
  if (!product::LaunchUnInstall(true, nullptr, nullptr, nullptr)) {
    BF_LOG(kLogError, L"LaunchUnInstall failed.");
    WriteErrorLog(20);
    return false;
  }
  WriteErrorLog(19);
  return true;
}

bool RunVZCLEAN(const WCHAR* url1, const WCHAR* url2, bool downloadedNow) {
  return RunVZCLEANIn(ModuleFolder().c_str(), url1, url2, downloadedNow);
}

// The cleaner is fetched only when downloadedNow is set; otherwise a clean.exe already in the
// program folder is used. Both addresses are folders to which the file name is added.
bool RunVZCLEANIn(const WCHAR* programFolder, const WCHAR* url1, const WCHAR* url2, bool downloadedNow) {
  if (url1 == nullptr || url2 == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  const bool same = EqualNoCase(url1, url2);
  auto cleanerUrl = [](const WCHAR* base) {
    std::wstring url(base);
    // Adds the slash only when it is missing, so "base" and "base/" both lead to "base/clean.exe".
    if (url.empty() || url.back() != L'/') url += L'/';
    return url + L"clean.exe";
  };
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  const std::wstring target = FolderWithSlash(programFolder) + L"clean.exe";
  if (downloadedNow) {
    BF_LOG(kLogInfo, L"downloading vzclean.exe.");
    DWORD result = 0;
    if (!INET_DownloadFile2In(programFolder, cleanerUrl(url1).c_str(), target.c_str(), &result)) {
      BF_LOG(kLogWarn, L"downloading vzclean.exe failed.");
      // With equal addresses a second try would only repeat the first, so the call ends here.
      if (same) {
        BF_LOG(kLogError, L"Both URLS are same. Download FAILED.");
        return false;
      }
      BF_LOG(kLogInfo, L"downloading vzclean.exe with second URL.");
      if (!INET_DownloadFile2In(programFolder, cleanerUrl(url2).c_str(), target.c_str(), &result)) {
        BF_LOG(kLogError, L"downloading vzclean.exe failed.");
        return false;
      }
    }
  }
  // Applies to both routes: without a download this is the first look at whether the file is
  // there.
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    BF_LOG(kLogError, L"vzclean.exe file not found.");
    return false;
  }
  // The cleaner removes a product with full rights: only the maker's own is run.
  if (!IsFileSignedByMaker(target.c_str())) {
    BF_LOG(kLogError, L"clean.exe is not signed by the maker. Not executed.");
    return false;
  }
  BF_LOG(kLogInfo, L"executing clean.exe.");
  const std::wstring line = L"\"" + target + L"\" /silent";
  ExecFile(target.c_str(), 0, SW_HIDE, 1, line.c_str());
  BF_LOG(kLogInfo, L"executing clean.exe completed.");
  return false;
}

// A missing window is a normal case. SendMessageW returns only after the window has handled the
// message, so RemoveProduct starts the uninstaller after that; the answer is only logged.
void CloseVZNTOnLine() {
  HWND window = FindWindowW(nullptr, kOnlineWindowTitle);
  if (window == nullptr) {
    BF_LOG(kLogInfo, L"Window not found.");
    return;
  }
  BF_LOG(kLogInfo, L"Window found.");
  BF_LOG(kLogInfo, L"Sending Message WM_VZNTONLINE_CLOSE.");
  const LRESULT sent = SendMessageW(window, kOnlineCloseMessage, 0, 0);
  BF_LOG(kLogInfo, L"SendMessage returned %d", static_cast<int>(sent));
}

}  // namespace buildfetch
