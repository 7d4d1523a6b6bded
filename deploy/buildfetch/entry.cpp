/*
 * Turns the argument vector into one run of buildfetch and reports the outcome to the agent.
 * RunEntry parses the arguments, then calls one of the two functions supplied in Jobs: the product
 * install when no mode word was given, otherwise the package install, which in service-pack mode
 * can be followed by a product install. Package results are written as ini values beside the
 * program, and a named event is set afterwards. The functions ending in "In" take the program
 * folder as a parameter; where a form without it exists, that form looks the folder up and passes
 * it on.
 */
#include "deploy/buildfetch/entry.h"

#include <cstdio>
#include <cwctype>
#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/errorlog.h"
#include "platform/base/files.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/clientdb/clientdb.h"

namespace buildfetch {
namespace {

constexpr const WCHAR* kErrorIni = L"buildfetch.ini";
constexpr const WCHAR* kUpgradeSection = L"UPGRD_RESULT_INFO";

bool EqualsNoCase(const std::wstring& a, const WCHAR* b) {
  const std::wstring other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(other[i])) return false;
  }
  return true;
}

// Null and empty are refused because a lone backslash would point at the root of the current
// drive. The output is left untouched in that case.
bool FolderWithBackslash(const WCHAR* folder, std::wstring* out) {
  if (folder == nullptr || folder[0] == L'\0') return false;
  *out = folder;
  if (out->back() != L'\\') *out += L'\\';
  return true;
}

// An empty result stands for failure; FolderWithBackslash then refuses it, so WriteErrorNo logs
// the failure and DeleteErrorINIFile does nothing.
std::wstring ProgramFolder() {
  WCHAR folder[MAX_PATH] = {};
  return GetModulePath(folder, MAX_PATH) ? std::wstring(folder) : std::wstring();
}

// Opens and sets an event the agent core created; the last error tells why when it cannot.
bool SetNamedEvent(const WCHAR* name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return false;
  SetEvent(event);
  CloseHandle(event);
  return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::wstring>& args) {
  CommandLine line;
  // Argument 0 counts too, so the program plus "1" gives size 2. This one form is exempt from the
  // three-argument minimum below.
  line.storedData = args.size() == 2 && EqualsNoCase(args[1], L"1");
  if (args.size() < 3 && !line.storedData) {
    BF_LOG(kLogError, L"Insufficent Command Line Arguments.");
    return line;
  }
  // The mode word is looked at only with exactly four arguments; with three, or with five and
  // more, the mode stays kNone and RunEntry installs the product.
  if (args.size() == 4) {
    static const WCHAR* const kWords[] = {L"-casp", L"-cassp", L"-caupg", L"-carpupg"};
    for (int i = 0; i < 4; ++i) {
      // The word's position gives the mode, so kWords must keep the order of PackageMode: "-caupg"
      // at index 2 becomes 3, kAgentUpgrade.
      if (EqualsNoCase(args[3], kWords[i])) line.mode = static_cast<PackageMode>(i + 1);
    }
    if (line.mode == PackageMode::kNone) {
      BF_LOG(kLogError, L"Invalid Command Line Arguments.");
      return line;
    }
  }
  if (!line.storedData) {
    // The limit applies to each argument as given, before a combined address is split: 512
    // characters pass, 513 are refused and valid stays false.
    if (args[1].size() > kMaxUrlChars || args[2].size() > kMaxUrlChars) {
      WCHAR reason[128] = {};
      std::swprintf(reason, 128, L"URL length are too long:-URL1(%d) and URL2(%d)", static_cast<int>(args[1].size()),
                    static_cast<int>(args[2].size()));
      BF_LOG(kLogInfo, L"Improper Command line (%s).", reason);
      return line;
    }
    line.url1 = args[1];
    line.url2 = args[2];
    BF_LOG(kLogInfo, L"COMMAND LINE:-(%s %s)", line.url1.c_str(), line.url2.c_str());
  } else {
    BF_LOG(kLogInfo, L"COMMAND LINE:-(%d)", 1);
  }
  line.valid = true;
  return line;
}

bool SplitCombinedUrls(std::wstring* url1, std::wstring* url2, std::wstring* productUrl1, std::wstring* productUrl2) {
  const std::wstring separator(kUrlSeparator);
  const size_t at1 = url1->find(separator);
  const size_t at2 = url2->find(separator);
  if (at1 == std::wstring::npos || at2 == std::wstring::npos) return false;
  *productUrl1 = url1->substr(at1 + separator.size(), kMaxCombinedUrlChars);
  *productUrl2 = url2->substr(at2 + separator.size(), kMaxCombinedUrlChars);
  // Cutting comes last because the product parts are copied from the tail. With "a[#^#]b" the
  // separator is at 1 and five characters long, so "b" is taken from 6 and url1 shrinks to "a".
  url1->resize(at1);
  url2->resize(at2);
  return true;
}

void WriteErrorNoIn(const WCHAR* programFolder, const WCHAR* section, const WCHAR* key, int number) {
  if (section == nullptr || key == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return;
  }
  std::wstring path;
  if (!FolderWithBackslash(programFolder, &path)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return;
  }
  // The full path matters: given a bare file name, the profile call would use the Windows folder.
  path += kErrorIni;
  BF_LOG(kLogInfo, L"Path (%s).", path.c_str());
  const std::wstring value = std::to_wstring(number);
  if (!WritePrivateProfileStringW(section, key, value.c_str(), path.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileString failed - errorcode(%d).", static_cast<int>(GetLastError()));
  }
}

void WriteErrorNo(const WCHAR* section, const WCHAR* key, int number) {
  const std::wstring folder = ProgramFolder();
  WriteErrorNoIn(folder.c_str(), section, key, number);
}

void DeleteErrorINIFileIn(const WCHAR* programFolder) {
  std::wstring path;
  if (!FolderWithBackslash(programFolder, &path)) return;
  path += kErrorIni;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
}

void DeleteErrorINIFile() {
  const std::wstring folder = ProgramFolder();
  DeleteErrorINIFileIn(folder.c_str());
}

bool WriteInstallResultInIniIn(const WCHAR* programFolder, const WCHAR* value, const WCHAR* key, const WCHAR* fileName,
                               const WCHAR* eventName) {
  // A null value would delete the key, and a null key the whole section, instead of storing a
  // result.
  if (value == nullptr || key == nullptr || fileName == nullptr || eventName == nullptr) {
    BF_LOG(kLogError, L"Invalid parameter.");
    return false;
  }
  std::wstring path;
  if (!FolderWithBackslash(programFolder, &path)) {
    BF_LOG(kLogError, L"GetModulePathW failed.");
    return false;
  }
  path += fileName;
  if (!WritePrivateProfileStringW(kUpgradeSection, key, value, path.c_str())) {
    BF_LOG(kLogError, L"WritePrivateProfileStringW failed, Error:(%lu), Ini PAth: %s.",
           static_cast<unsigned long>(GetLastError()), path.c_str());
    return false;
  }
  // Set only after the value is written, so that a process woken by the event can already read it.
  if (!SetNamedEvent(eventName)) {
    BF_LOG(kLogError, L"Open Event failed ( %s ) error (%lu)", eventName, static_cast<unsigned long>(GetLastError()));
  }
  return true;
}

bool SetPendingActionIn(const WCHAR* programFolder, DWORD id, const BYTE* data, DWORD size) {
  if (data == nullptr || size == 0) return false;
  std::wstring config;
  if (!FolderWithBackslash(programFolder, &config)) return false;
  config += L"config\\";
  WCHAR path[MAX_PATH] = {};
  // The database appends its file name to the caller's buffer.
  if (config.size() + 16 >= MAX_PATH) return false;
  // copy adds no terminator; the zeroed buffer provides it. The check above accepts at most 243
  // characters, which leaves 17 of the 260 for the file name and its zero.
  config.copy(path, config.size());
  void* db = nullptr;
  if (!CLOpenDatabaseWithPath(&db, path)) {
    BF_LOG(kLogError, L"CLOpenDatabase failed");
    return false;
  }
  if (!CLSetDataByType(db, id, 3, size, data)) {
    BF_LOG(kLogError, L"CLSetDataByType failed for:%lu", static_cast<unsigned long>(id));
    CLCloseDatabase(db);
    return false;
  }
  if (!CLCloseDatabase(db)) BF_LOG(kLogError, L"CLCloseDatabase failed");
  return true;
}

bool SignalInstallationStatus() {
  if (SetNamedEvent(kInstallStatusEvent)) return true;
  // Only a missing event is worth waiting for; another error, such as denied access, goes straight
  // to the final false.
  if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    BF_LOG(kLogError, L"OpenEvent failed Error (%lu): hEvtAvInstallStatus found null",
           static_cast<unsigned long>(GetLastError()));
    // The agent core may still be starting and create it shortly.
    Sleep(kNotifyRetryMs);
    if (SetNamedEvent(kInstallStatusEvent)) return true;
  }
  BF_LOG(kLogError, L"OpenEvent failed in second attempt. Error (%lu): hEvtAvInstallStatus found null",
         static_cast<unsigned long>(GetLastError()));
  return false;
}

int RunEntry(const WCHAR* programFolder, const std::vector<std::wstring>& args, const Jobs& jobs) {
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  BF_LOG(kLogInfo, L"Starting BUILDFETCH on (%d-%d-%d)\r\n", now.wDay, now.wMonth, now.wYear);
  BF_LOG(kLogInfo, L"Cmdline arg cnt => (%d)", static_cast<int>(args.size()));
  CommandLine line = ParseCommandLine(args);
  if (!line.valid) return 0;

  if (line.mode == PackageMode::kNone) {
    DWORD error = 0;
    const bool ok = jobs.installProduct(line.url1, line.url2, line.storedData, &error);
    BF_LOG(kLogInfo, L"ERROR CODE:-(%d)", static_cast<int>(error));
    // With 501 the test stops here: no event is set and no pending record is written. For other
    // results, success included, the record is written only when the event could not be set.
    if (error != kErrAlreadyRunning && !SignalInstallationStatus()) {
      const BYTE pending = 1;
      if (!SetPendingActionIn(programFolder, kPendingAvInstStatusBlob, &pending, 1)) {
        BF_LOG(kLogError, L"SetClientBlobData failed for DB_ID_CLIENT_PENDING_AV_INST_STATUS");
      }
    }
    if (!ok) {
      BF_LOG(kLogError, L"NorvaleInstaller failed.");
      return 0;
    }
    BF_LOG(kLogInfo, L"NorvaleInstaller successful.");
    BF_LOG(kLogInfo, L"end.");
    return 1;
  }

  std::wstring productUrl1;
  std::wstring productUrl2;
  // The mode test comes first, so in the other modes an address holding the separator is passed on
  // uncut. After a split, url1 and url2 hold the service pack's parts alone.
  if (line.mode == PackageMode::kServicePack && SplitCombinedUrls(&line.url1, &line.url2, &productUrl1, &productUrl2)) {
    BF_LOG(kLogInfo, L"Also need to install AV");
    BF_LOG(kLogInfo, L"SP Urls:(%s) (%s)", line.url1.c_str(), line.url2.c_str());
    BF_LOG(kLogInfo, L"AV Urls:(%s) (%s)", productUrl1.c_str(), productUrl2.c_str());
  }
  int exitCode = 1;
  DWORD error = 0;
  BF_LOG(kLogInfo, L"calling InstallOVRASP.");
  if (!jobs.installPackage(line.url1, line.url2, line.mode, &error)) {
    BF_LOG(kLogError, L"InstallOVRASP failed(%lu)", static_cast<unsigned long>(error));
    exitCode = 0;
  }
  const std::wstring value = std::to_wstring(static_cast<unsigned long>(error));
  // kCommClientUpgrade matches neither branch: its outcome shows only in the log and the exit
  // code.
  if (line.mode == PackageMode::kServicePack || line.mode == PackageMode::kSpecialPatch) {
    if (!WriteInstallResultInIniIn(programFolder, value.c_str(), L"InstallResult", L"SPResult.ini", kSpStatusEvent)) {
      BF_LOG(kLogError, L"WriteInstallResultInIniAndNotifyCA for SP Failed. (%lu)",
             static_cast<unsigned long>(GetLastError()));
    }
  } else if (line.mode == PackageMode::kAgentUpgrade) {
    if (!WriteInstallResultInIniIn(programFolder, value.c_str(), L"InstallResult", L"UPResult.ini", kUpStatusEvent)) {
      BF_LOG(kLogError, L"WriteInstallResultInIniAndNotifyCA for UP Failed. (%lu)",
             static_cast<unsigned long>(GetLastError()));
    }
  }
  // Both are empty unless the split took place. One empty product part, as in an address ending
  // with the separator, also skips the install.
  if (!productUrl1.empty() && !productUrl2.empty()) {
    BF_LOG(kLogInfo, L"calling NorvaleInstaller");
    DWORD productError = 0;
    // A product failure here is logged but leaves exitCode as the package install set it.
    if (!jobs.installProduct(productUrl1, productUrl2, false, &productError)) {
      BF_LOG(kLogError, L"NorvaleInstaller failed(%lu)", static_cast<unsigned long>(productError));
    }
    if (productError != kErrAlreadyRunning) SignalInstallationStatus();
  }
  BF_LOG(kLogInfo, L"InstallOVRASP returns(%d)", exitCode);
  return exitCode;
}

}  // namespace buildfetch
