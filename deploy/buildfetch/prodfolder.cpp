/*
 * Works out the product's folders, keeps a version value in its registry key, removes an older
 * client, and starts, finds and waits for processes or restarts the machine. Folder results go
 * into buffers the caller owns, and the path builders measure a path before copying it. Setting
 * and deleting a registry value both take the key from ProductRegistryKey, so the same program
 * folder leads to the same key. The two process queries share FindProcess, and the only state kept
 * between calls is the uninstaller's wait time.
 */
#include "deploy/buildfetch/prodfolder.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <string>

#include "deploy/buildfetch/access.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/oldagent.h"
#include "deploy/buildfetch/trust.h"
#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/base/scope_guard.h"
#include "platform/base/shellfolders.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/shutdown.h"
#include "platform/process/toolhelp.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "setup/installer/setuphelp.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

// The routine's own name in the log, where an entry with a given folder shares the work.
#define BF_LOG_AS(name, level, ...) \
  ::buildfetch::WriteLog(nullptr, (level), L"buildfetch.exe", (name), __FILE__, __LINE__, __VA_ARGS__)

namespace buildfetch {
namespace {

// Used when the resource text cannot be had, and when an installation path setting has no
// backslash.
constexpr const WCHAR* kDefaultFolderName = L"Norvale";
constexpr UINT kFolderNameId = 3002;
// In bytes, as the registry counts: 520 bytes are 260 wide characters.
constexpr DWORD kPathValueBytes = 520;

bool EndsWithBackslash(const std::wstring& text) { return !text.empty() && text.back() == L'\\'; }

// Empty text becomes a lone backslash, so a caller for whom empty means unknown must test for that
// first.
void AddBackslash(std::wstring& text) {
  if (!EndsWithBackslash(text)) text += L'\\';
}

// Null stands for the running program's own folder; the result is empty when that cannot be found.
std::wstring ProgramFolderOrRunning(const WCHAR* programFolder) {
  if (programFolder != nullptr) return programFolder;
  WCHAR folder[MAX_PATH] = {};
  return GetModulePath(folder, MAX_PATH) ? folder : L"";
}

// Walks the process list after its first entry (the idle process) for the first program of that
// name; its id, or 0 when none runs. False when the list cannot be had.
bool FindProcess(const WCHAR* exeName, const char* logName, DWORD* processId) {
  *processId = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) {
    BF_LOG_AS(logName, kLogInfo, L"CreateToolhelp32Snapshot failed (ErrCode -> %u)", GetLastError());
    return false;
  }
  // Closes the snapshot on each of the returns below.
  ScopeGuard close([&] { CloseHandle(snapshot); });
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  // A list without a first entry counts as read: the id stays 0, meaning not running.
  if (!Process32FirstW(snapshot, &entry)) return true;
  BF_LOG_AS(logName, kLogInfo, L"Process32First success.");
  while (Process32NextW(snapshot, &entry)) {
    // The comparison ignores case and covers the whole name. The entry holds a file name without
    // its folder, so a name given with a path would not match.
    if (CompareStringOrdinal(entry.szExeFile, -1, exeName, -1, TRUE) == CSTR_EQUAL) {
      *processId = entry.th32ProcessID;
      return true;
    }
  }
  return true;
}

}  // namespace

bool GetVZPathEx(WCHAR* folder, BOOL view64) {
  if (folder == nullptr) {
    BF_LOG(kLogError, L"Invalid arguments.");
    return false;
  }
  HKEY key = nullptr;
  // Only the exact value 1 asks for the 64-bit view; any other value leaves the choice to the
  // process's default view.
  const REGSAM access = KEY_QUERY_VALUE | (view64 == 1 ? KEY_WOW64_64KEY : 0);
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductAppPath, 0, access, &key);
  if (status != ERROR_SUCCESS) {
    if (view64 == 1) {
      BF_LOG(kLogError, L"GetVZPath(): RegOpenKeyEx() failed for 64 Error(%u)", static_cast<DWORD>(status));
    } else {
      BF_LOG(kLogError, L"GetVZPath(): RegOpenKeyEx() failed Error(%u)", static_cast<DWORD>(status));
    }
    return false;
  }
  // 261 zeroed characters, of which the query may fill 260. The last one stays zero, so a value
  // stored without a terminator still ends. A value longer than 520 bytes makes the query fail.
  WCHAR value[kPathValueBytes / sizeof(WCHAR) + 1] = {};
  DWORD bytes = kPathValueBytes;
  DWORD type = 0;
  status = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  // Closed before the status is looked at, so both outcomes release the key.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"GetVZPath(): RegQueryValueEx() failed for Path Error(%u)", static_cast<DWORD>(status));
    return false;
  }
  std::wstring path(value);
  AddBackslash(path);
  // The caller's buffer holds 261 characters: a full value and its added backslash.
  if (path.size() > MAX_PATH) return false;
  std::wcscpy(folder, path.c_str());
  BF_LOG(kLogInfo, L"end");
  return true;
}

bool GetAlternatePath(WCHAR* folder) {
  if (folder == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  WCHAR moduleFolder[MAX_PATH] = {};
  if (!GetModulePath(moduleFolder, MAX_PATH)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  return GetAlternatePathIn(moduleFolder, folder);
}

// Builds the path of a folder beside the module's own and creates it if needed. With module folder
// "C:\Apps\Agent\" and the name "Client", the last backslash is dropped, the cut leaves
// "C:\Apps\", and the result is "C:\Apps\Client\".
bool GetAlternatePathIn(const WCHAR* moduleFolder, WCHAR* folder) {
  constexpr const char* kName = "GetAlternatePath";
  if (folder == nullptr || moduleFolder == nullptr) {
    BF_LOG_AS(kName, kLogError, L"Invalid Parameters.");
    return false;
  }
  BF_LOG_AS(kName, kLogInfo, L"ModulePath (%s).", moduleFolder);
  std::wstring parent(moduleFolder);
  if (EndsWithBackslash(parent)) parent.pop_back();
  const size_t slash = parent.rfind(L'\\');
  if (slash == std::wstring::npos) {
    BF_LOG_AS(kName, kLogError, L"_tcsrchr failed.");
    return false;
  }
  // The backslash stays, so the name can be appended directly.
  parent.resize(slash + 1);

  std::wstring name = kDefaultFolderName;
  HMODULE resources = nullptr;
  // Neither a missing resource library nor a missing string ends the work: the default name set
  // above remains in use.
  if (!InitResourceDll(moduleFolder, &resources)) {
    BF_LOG_AS(kName, kLogError, L"InitResourceDll failed.");
  } else {
    WCHAR text[MAX_PATH] = {};
    if (GetStringFromTable(resources, kFolderNameId, text, MAX_PATH) && text[0] != L'\0') {
      name = text;
    } else {
      BF_LOG_AS(kName, kLogError, L"GetStringFromTable failed.");
    }
    FreeResourceDll(resources);
  }

  std::wstring path = parent + name;
  AddBackslash(path);
  // At most 259 characters pass, which leaves room for the terminator in a MAX_PATH buffer.
  if (path.size() >= MAX_PATH) return false;
  BF_LOG_AS(kName, kLogInfo, L"VZ Path (%s).", path.c_str());
  // Rights are set only on a folder created here; one that already exists keeps its own. Failing
  // to set them is logged, and the path is still returned.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!CreatePath(path.c_str())) {
      BF_LOG_AS(kName, kLogError, L"CreatePath failed.");
      return false;
    }
    BF_LOG_AS(kName, kLogInfo, L"calling AddAccessRightsToVZIfNTFS.");
    if (AddAccessRightsToVZIfNTFS(path.c_str())) {
      BF_LOG_AS(kName, kLogInfo, L"AddAccessRightsToVZIfNTFS successful.");
    } else {
      BF_LOG_AS(kName, kLogError, L"AddAccessRightsToVZIfNTFS failed.");
    }
  }
  WCHAR longPath[MAX_PATH] = {};
  const DWORD chars = GetLongPathNameW(path.c_str(), longPath, MAX_PATH);
  // Zero means the call failed, and a count of MAX_PATH or more means the buffer was too small.
  // Either way the path as built is returned instead.
  if (chars == 0 || chars >= MAX_PATH) {
    BF_LOG_AS(kName, kLogError, L"GetLongPathName failed - Error Code (%u).", GetLastError());
    std::wcscpy(folder, path.c_str());
  } else {
    std::wcscpy(folder, longPath);
  }
  return true;
}

bool GetSpecialFolderID(int csidl, WCHAR* folder) {
  if (folder == nullptr) return false;
  // The caller's buffer must hold MAX_PATH characters, since the call is given no size.
  const LONG result = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, folder);
  // Anything but S_OK is a failure, including S_FALSE, which is not an error code by itself.
  if (result != S_OK) {
    BF_LOG(kLogError, L"SHGetFolderPath failed - Error Code (%d).", static_cast<int>(result));
    return false;
  }
  return true;
}

// Turns a setting such as "%ProgramFiles%\Tools\Client" into a real folder and creates it. The
// marker chooses the root, and the text after the first backslash, "Tools\Client", is put below
// it.
bool GetInstallationPath(const WCHAR* iniPath, WCHAR* folder) {
  if (iniPath == nullptr || folder == nullptr) return false;
  WCHAR value[512] = {};
  if (GetPrivateProfileStringW(L"SETTING", L"STR_CLIENTVZ_INSTALLATION_PATH", L"", value, 512, iniPath) == 0) {
    BF_LOG(kLogError, L"GetPrivateProfileString failed - Error Code (%d).", static_cast<int>(GetLastError()));
    return false;
  }
  const std::wstring text(value);
  const size_t slash = text.find(L'\\');
  // Without a backslash the default name is used. If the text ends at its first backslash, nothing
  // is left to add and the result is the root itself.
  std::wstring below = slash == std::wstring::npos ? std::wstring(kDefaultFolderName) : text.substr(slash + 1);
  std::wstring upper = text;
  // The upper-case copy serves only to find the markers in any case; the folder names come from
  // the original text and keep theirs.
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  std::wstring rootFolder;
  WCHAR known[MAX_PATH] = {};
  // The marker may stand anywhere in the text, and this one wins if both are present.
  if (upper.find(L"%PROGRAMFILES%") != std::wstring::npos) {
    if (!GetSpecialFolderID(CSIDL_PROGRAM_FILES, known)) return false;
    rootFolder = known;
  } else if (upper.find(L"%BOOTDRIVE%") != std::wstring::npos) {
    // The boot drive is taken from the Windows folder's path, cut after its first backslash.
    if (GetWindowsDirectoryW(known, MAX_PATH) == 0) return false;
    rootFolder = known;
    const size_t first = rootFolder.find(L'\\');
    if (first != std::wstring::npos) rootFolder.resize(first + 1);  // "C:\"
  } else {
    BF_LOG(kLogError, L"Programfiles and BootDrive both are absent.");
    return false;
  }
  AddBackslash(rootFolder);
  std::wstring path = rootFolder + below;
  AddBackslash(path);
  if (path.size() >= MAX_PATH) return false;
  // Has to come before the short name is asked for, because GetShortPathNameW fails on a path that
  // does not exist.
  if (!CreatePath(path.c_str())) {
    BF_LOG(kLogError, L"CreatePath failed.");
    return false;
  }
  WCHAR shortPath[MAX_PATH] = {};
  const DWORD chars = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  // If no short form can be had, the long one is returned and the call still succeeds.
  if (chars == 0 || chars >= MAX_PATH) {
    BF_LOG(kLogError, L"GetShortPathName failed - Error Code (%d).", static_cast<int>(GetLastError()));
    std::wcscpy(folder, path.c_str());
  } else {
    std::wcscpy(folder, shortPath);
  }
  BF_LOG(kLogInfo, L"Installation Path :- (%s)", folder);
  return true;
}

// Builds the key path below HKEY_LOCAL_MACHINE. Company and product start with their defaults,
// which stand when the folder is unknown; otherwise scanchk.dat in that folder is consulted.
std::wstring ProductRegistryKey(const WCHAR* programFolder) {
  std::wstring company = kDefaultCompany, product = kDefaultProduct;
  std::wstring folder = ProgramFolderOrRunning(programFolder);
  if (!folder.empty()) {
    AddBackslash(folder);
    ReadProductInfo((folder + L"scanchk.dat").c_str(), &company, &product);
  }
  return L"SOFTWARE\\" + company + L"\\" + product;
}

bool SetRegistryEntry(const WCHAR* programFolder, const WCHAR* name, const WCHAR* text) {
  const std::wstring keyPath = ProductRegistryKey(programFolder);
  BF_LOG(kLogInfo, L"AV registry path is (%s).", keyPath.c_str());
  if (name == nullptr || text == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  HKEY key = nullptr;
  // Creates the key when it is missing, while DeleteRegistryEntry only opens an existing one.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegCreateKeyEx failed (%d).", static_cast<int>(status));
    return false;
  }
  // The size is in bytes and includes the terminator: "5.2" is 3 characters, so (3 + 1) * 2 = 8
  // bytes.
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegSetValueEx failed (%d).", static_cast<int>(status));
    return false;
  }
  return true;
}

bool DeleteRegistryEntry(const WCHAR* programFolder, const WCHAR* name) {
  const std::wstring keyPath = ProductRegistryKey(programFolder);
  BF_LOG(kLogInfo, L"AV registry path is (%s).", keyPath.c_str());
  if (name == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  HKEY key = nullptr;
  // Setting values is the only right asked for, and it is the one RegDeleteValueW needs. A missing
  // key is a failure.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegOpenKeyEx failed (%d).", static_cast<int>(status));
    return false;
  }
  // A value that is already gone also gives an error, so deleting twice returns false the second
  // time.
  status = RegDeleteValueW(key, name);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegDeleteValue failed (%d).", static_cast<int>(status));
    return false;
  }
  return true;
}

bool AddRemoveKVXVersionInRegistry(int mode) { return AddRemoveKVXVersionInRegistryIn(nullptr, mode); }

bool AddRemoveKVXVersionInRegistryIn(const WCHAR* programFolder, int mode) {
  constexpr const char* kName = "AddRemoveKVXVersionInRegistry";
  BF_LOG_AS(kName, kLogInfo, L"calling TrustMe.");
  DWORD trustError = 0;
  // Failure is only logged; the registry work is attempted regardless.
  const bool trusted = TrustMe(&trustError);
  if (trusted) {
    BF_LOG_AS(kName, kLogInfo, L"TrustMe success.");
  } else {
    BF_LOG_AS(kName, kLogWarn, L"TrustMe failed.");
  }
  // Set up before the first early return, so that each way out undoes a successful TrustMe.
  // Nothing is undone when it failed.
  ScopeGuard untrust([&] {
    if (!trusted) return;
    BF_LOG_AS(kName, kLogInfo, L"calling UntrustMe.");
    DWORD error = 0;
    UntrustMe(&error);
    BF_LOG_AS(kName, kLogInfo, L"after calling UntrustMe.");
  });

  WCHAR version[512] = {};
  DWORD error = 0;
  // The version is read in both modes, so failing to get it also stops a removal, which does not
  // use the text.
  if (!GetVersionStringW(version, 512, &error)) {
    BF_LOG_AS(kName, kLogError, L"GetVersionString failed.");
    return false;
  }
  bool done = false;
  // Mode 1 writes the value; any other mode deletes it.
  if (mode == 1) {
    BF_LOG_AS(kName, kLogInfo, L"Calling SetRegistryEntry. Value (%s), Data (%s)", L"AdminConsoleVersion", version);
    done = SetRegistryEntry(programFolder, L"AdminConsoleVersion", version);
  } else {
    BF_LOG_AS(kName, kLogInfo, L"Calling DeleteRegistryEntry. Value (%s)", L"AdminConsoleVersion");
    done = DeleteRegistryEntry(programFolder, L"AdminConsoleVersion");
  }
  if (!done) {
    BF_LOG_AS(kName, kLogError, L"Previous API call failed.");
    return false;
  }
  BF_LOG_AS(kName, kLogInfo, L"SetRegistryEntry successful.");
  return true;
}

// True means that no old client was found or that its removal was reported successful. Not finding
// the root folder or the current version is a failure, since there is then nothing to compare an
// old client with.
bool UninstallOldClientIfExits(int mode) {
  WCHAR root[520] = {};
  if (!GetClientAgentRootDir(root, 520)) {
    BF_LOG(kLogError, L"GetClientAgentRootDir failed");
    return false;
  }
  BF_LOG(kLogInfo, L"before calling GetProductVersion");
  BYTE current[2] = {};
  DWORD error = 0;
  // These two bytes are handed to the search, the stop and the removal below, so they must be read
  // first.
  if (!GetVersionNumericW(current, root, nullptr, &error)) {
    BF_LOG(kLogError, L"GetProductVersion failed");
    return false;
  }
  BYTE found[2] = {};
  // A false return is taken as nothing to remove and ends in success.
  if (!IsOldClientAgentInstalled(current, found, &error)) {
    BF_LOG(kLogInfo, L"Old client not found");
    return true;
  }
  BF_LOG(kLogInfo, L"Old client version (%d.%d) found.", found[0], found[1]);
  // Agents that could not be stopped do not prevent the removal from being tried.
  if (!StopOldClientAgents(current, &error)) {
    BF_LOG(kLogError, L"StopOldClientAgents failed with error : (%lu)", static_cast<unsigned long>(error));
  }
  if (!UninstallOldClientAgent(current, mode)) {
    BF_LOG(kLogError, L"UninstallOldClientAgent failed");
    return false;
  }
  BF_LOG(kLogInfo, L"End.");
  return true;
}

namespace {
// Atomic, so one thread may set the time while another reads it, without a lock.
std::atomic<DWORD> g_uninstallerWaitMs{kDefaultUninstallerWaitMs};
}  // namespace

DWORD UninstallerWaitMs() { return g_uninstallerWaitMs.load(); }
// Zero restores the default, so the stored time cannot be set to 0 through this call.
void SetUninstallerWaitMs(DWORD ms) { g_uninstallerWaitMs.store(ms != 0 ? ms : kDefaultUninstallerWaitMs); }

// Returns 1 when the process ended within the time, 0 when none was found or it could not be
// opened, and -1 for a null name, an unreadable process list, a timeout or a failed wait. Only the
// first process of that name is waited for, so another with the same name may still be running
// after a 1.
int WaitForRunningProcessToExit(const WCHAR* exeName, DWORD timeoutMs) {
  if (exeName == nullptr) {
    BF_LOG(kLogError, L"NULL parameter found.");
    return -1;
  }
  DWORD id = 0;
  if (!FindProcess(exeName, __func__, &id)) return -1;
  if (id == 0) {
    BF_LOG(kLogInfo, L"End (process not running).");
    return 0;
  }
  BF_LOG(kLogInfo, L"Process (%s) is running", exeName);
  // Waiting needs no more than SYNCHRONIZE. The process may end between the search and this call;
  // the open then fails and the answer is 0, as for one not running.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    BF_LOG(kLogError, L"OpenProcess failed (ErrCode -> %u)", GetLastError());
    return 0;
  }
  BF_LOG(kLogInfo, L"Waiting for process (%s) to exit.", exeName);
  // Bounded: an uninstaller that hangs must not hold the installation forever.
  const DWORD waited = WaitForSingleObject(process, timeoutMs);
  // The handle is no longer needed once the wait has returned, so closing it here covers all three
  // outcomes.
  CloseHandle(process);
  if (waited == WAIT_TIMEOUT) {
    BF_LOG(kLogError, L"Process (%s) still runs after %u ms. Wait failed.", exeName, timeoutMs);
    return -1;
  }
  if (waited != WAIT_OBJECT_0) {
    BF_LOG(kLogError, L"Wait failed.");
    return -1;
  }
  BF_LOG(kLogInfo, L"Process (%s) exits. Wait successful.", exeName);
  return 1;
}

// False also covers a null name and a process list that could not be read, so it does not prove
// that the program is absent.
bool IsProcessRunning(const WCHAR* exeName) {
  if (exeName == nullptr) {
    BF_LOG(kLogError, L"NULL parameter found.");
    return false;
  }
  DWORD id = 0;
  if (!FindProcess(exeName, __func__, &id)) return false;
  if (id != 0) {
    BF_LOG(kLogInfo, L"Process (%s) is running. Exit.", exeName);
    return true;
  }
  BF_LOG(kLogInfo, L"Exit. (process (%s) not running).", exeName);
  return false;
}

// Asks Windows to restart this machine and returns 1 if the request was accepted, else 0. The
// shutdown privilege has to be enabled in the process token first, as holding it is not enough.
int MySystemShutdown() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    BF_LOG(kLogInfo, L"OpenProcessToken failed (Err -> %u)", GetLastError());
    return 0;
  }
  ScopeGuard close([&] { CloseHandle(token); });
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  SetLastError(0);
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  // AdjustTokenPrivileges can return success without having granted the privilege and tells so
  // only through the last error. That is why the error is cleared before the call and tested after
  // it.
  if (GetLastError() != 0) {
    BF_LOG(kLogInfo, L"AdjustTokenPrivileges failed (Err -> %u)", GetLastError());
    return 0;
  }
  // No machine name means this computer, and the delay is 0 seconds. FALSE leaves programs with
  // unsaved work unforced, and TRUE restarts after the shutdown.
  if (!InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE)) {
    BF_LOG(kLogInfo, L"InitiateSystemShutdown failed (Err -> %u)", GetLastError());
    return 0;
  }
  // The request is already in, so the privilege is switched off again.
  privileges.Privileges[0].Attributes = 0;
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  return 1;
}

// Starts a program and returns whether it started. Its exit code goes only to the log, so true
// says nothing about how the program ended.
bool ExecFile(const WCHAR* command, DWORD relative, WORD show, DWORD wait, const WCHAR* parameters) {
  if (command == nullptr) return false;
  std::wstring program;
  // Only the value 1 puts the product's folder before the command; otherwise the command is used
  // as given.
  if (relative == 1) {
    WCHAR folder[512] = {};
    if (!GetVZPath(folder, 512)) return false;
    program = folder;
    AddBackslash(program);
  }
  program += command;
  // Without parameters the command is the whole command line, else they are.
  std::wstring line = parameters != nullptr ? std::wstring(parameters) : program;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // Without this flag Windows ignores wShowWindow.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show;
  PROCESS_INFORMATION info{};
  // A command line may carry a credential (an old agent's removal): it is cleared once used.
  ScopeGuard wipe([&] {
    // The text is not read again afterwards, so ordinary writes could be optimised away; volatile
    // makes them happen.
    volatile WCHAR* p = line.data();
    for (size_t i = 0; i < line.size(); ++i) p[i] = L'\0';
  });
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. Given parameters, the program is named separately; otherwise Windows takes it from
  // the line.
  if (!CreateProcessW(parameters != nullptr ? program.c_str() : nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info)) {
    BF_LOG(kLogError, L"CreateProcess failed - Error Code (%d).", static_cast<int>(GetLastError()));
    return false;
  }
  if (wait == 1) {
    // This wait has no time limit, unlike WaitForRunningProcessToExit. With wait other than 1 the
    // function returns as soon as the program has started.
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    BF_LOG(kLogError, L"Process Exit code (%u)", code);
  }
  // Both handles belong to the caller of CreateProcessW and would leak if kept. Closing them does
  // not end the program.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace buildfetch
