/*
 * Finds the installed protection product through its App Paths registry entries, reads its version
 * from scanchk.dat, and from that decides how its uninstaller is started. The folder lookup feeds
 * the version read, and the version picks the path: below 12 the uninstaller runs in the product
 * folder, from 12 on a copy is first made in the temporary folder and run from there. The install
 * checks combine registry keys with the presence of files, while the product's names and copy type
 * come from prodquery.dll or the registry. File names are read through one shared pointer,
 * Files(), so a set given to SetFiles changes the lookups and the removal together. The other
 * helpers, for COM registration, the Windows Installer service, disk space, administrator rights
 * and fonts, stand on their own.
 */
#include "deploy/buildfetch/prodmodule.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/core/osversion.h"
#include "deploy/buildfetch/access.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/productinfo.h"
#include "platform/base/diskspace.h"
#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/base/module.h"
#include "platform/base/scope_guard.h"
#include "platform/kernel/sync.h"
#include "platform/process/usertoken.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/service/winsvc.h"
#include "setup/installer/launch.h"
#include "setup/installer/setuphelp.h"

namespace buildfetch::product {
namespace {

// Ends with a backslash because the callers append the executable's name directly to form the key
// path.
constexpr const WCHAR* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
constexpr const WCHAR* kUninstallEvent = L"VZAppUninstEvent";
constexpr DWORD kTextChars = MAX_PATH;
// The record covers bytes 318 to 337 of scanchk.dat; a file that ends before byte 338 gives no
// version.
constexpr long kVersionOffset = 318;
constexpr size_t kVersionRecordBytes = 20;
constexpr size_t kNameBytes = 260;
// "Type" is a text of at most ten bytes on the system: five characters, terminator included.
constexpr DWORD kCopyTypeChars = 5;

const ProductFiles kDefaults;
// Not owned and not guarded by a lock: a set given to SetFiles must outlive its use, and be
// switched while no other thread is in these functions.
const ProductFiles* g_files = &kDefaults;

// True for folders as well as files. A path whose attributes cannot be read counts as absent,
// whatever the reason.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring WithBackslash(std::wstring text) {
  // An empty text stays empty; a lone backslash would name the root of the current drive.
  if (!text.empty() && text.back() != L'\\') text += L'\\';
  return text;
}

// The product folder: the installer helpers' lookup, else the 32-bit view's App Paths entry.
bool ProductFolder(std::wstring* folder) {
  WCHAR text[kTextChars] = {};
  // The second lookup runs only when the first fails. Either way the result ends in a backslash,
  // so callers can append a file name directly.
  if (CFGetNorvalePathW(text, kTextChars) || GetVZPath(text, kTextChars, true)) {
    *folder = WithBackslash(text);
    return true;
  }
  return false;
}

bool TempFolder(std::wstring* folder) {
  WCHAR text[kTextChars] = {};
  const DWORD n = GetTempPathW(kTextChars, text);
  // For a buffer that is too small GetTempPathW returns the size it needs, not 0, so both ends of
  // the range must be tested.
  if (n == 0 || n >= kTextChars) return false;
  *folder = WithBackslash(text);
  return true;
}

// Removes a folder with everything in it.
bool DeleteFolderTree(const std::wstring& folder) {
  // `folder` must end with a backslash: "C:\T\VZUINST\" searches "C:\T\VZUINST\*", and the same
  // text is put in front of each name found.
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      // Without this skip the recursion would go into the folder itself again and into its parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + name;
      const bool ok = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? DeleteFolderTree(path + L"\\")
                                                                         : DeleteFileW(path.c_str()) != FALSE;
      // The first entry that cannot be deleted ends the work, and what was deleted before it stays
      // deleted. The search handle is closed on this way out too.
      if (!ok) {
        FindClose(find);
        return false;
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // Comes after FindClose because an open search keeps the folder in use. When the search could
  // not start at all, this call alone decides the answer.
  return RemoveDirectoryW(folder.c_str()) != FALSE;
}

// Starts regsvr32.exe hidden without waiting; its start is the answer.
bool RunRegsvr32(const std::wstring& folder, const std::wstring& parameters) {
  const std::wstring program = WithBackslash(folder) + L"regsvr32.exe";
  DWORD exitCode = 0;
  return setup::PsExecFile(program.c_str(), parameters.c_str(), 0, 0, nullptr, &exitCode);
}

bool CallRegistration(const WCHAR* modulePath, const char* entry, const wchar_t* switches) {
  if (modulePath == nullptr) return false;
  // The altered search path makes Windows look for the module's own dependencies in the module's
  // folder first; it is meant for absolute paths, so `modulePath` should be one.
  HMODULE module = LoadLibraryExW(modulePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return false;
  using Registration = LONG (*)();
  auto call = reinterpret_cast<Registration>(GetProcAddress(module, entry));
  if (call == nullptr) {
    FreeLibrary(module);
    return false;
  }
  const LONG result = call();
  FreeLibrary(module);
  // The entry returns an HRESULT, whose failures are negative as a LONG: 0 (S_OK) and 1 (S_FALSE)
  // both count as success.
  if (result >= 0) return true;
  // Only a registration that ran and failed is handed to the system's registration program.
  WCHAR system[kTextChars] = {};
  const UINT n = GetSystemDirectoryW(system, kTextChars);
  if (n == 0 || n >= kTextChars) return false;
  // `switches` brings its own trailing blank: "/u /s " and C:\App\a.dll give /u /s "C:\App\a.dll".
  // True from here means only that regsvr32.exe was started, not that the module was registered.
  return RunRegsvr32(system, std::wstring(switches) + L"\"" + modulePath + L"\"");
}

bool CallRegsvr32WOW(const WCHAR* modulePath, const wchar_t* switches) {
  if (modulePath == nullptr) return false;
  WCHAR folder[kTextChars] = {};
  DWORD error = 0;
  if (!setup::GetSysWow64DirPath(folder, kTextChars, &error)) return false;
  // The module path goes in quotes: a blank in it must not split it.
  return RunRegsvr32(folder, std::wstring(switches) + L"\"" + modulePath + L"\"");
}

// prodquery.dll of the product folder, loaded; null when either is missing.
HMODULE LoadProductQuery() {
  WCHAR folder[kTextChars] = {};
  if (!CFGetNorvalePathW(folder, kTextChars)) return nullptr;
  const std::wstring path = WithBackslash(folder) + L"prodquery.dll";
  if (path.size() >= kTextChars) return nullptr;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool CopyText(const std::wstring& text, WCHAR* out, DWORD chars) {
  // The terminator needs a place as well: a buffer of 260 takes at most 259 characters.
  if (text.size() >= chars) return false;
  std::wcscpy(out, text.c_str());
  return true;
}

// The record cleared and filled but for the quality; false when it cannot take the name.
bool FillFont(const WCHAR* faceName, LONG height, bool bold, LOGFONTW* font, DWORD recordSize) {
  // A record smaller than a LOGFONTW would be written past its end.
  if (faceName == nullptr || font == nullptr || recordSize < sizeof(LOGFONTW)) return false;
  // Clears just the LOGFONTW part, so bytes behind it in a larger record keep their values.
  std::memset(font, 0, sizeof(LOGFONTW));
  font->lfHeight = height;
  font->lfWeight = bold ? FW_BOLD : FW_NORMAL;
  font->lfQuality = ANTIALIASED_QUALITY;
  const size_t length = std::wcslen(faceName);
  // A name of 31 characters fits, one of 32 does not, as the terminator takes the last place. The
  // record is already cleared and partly filled by then, so it must not be used after false.
  if (length >= LF_FACESIZE) return false;
  std::wmemcpy(font->lfFaceName, faceName, length + 1);
  return true;
}

// Tests a key by opening it for reading. `view` is 0 for the process's own registry view or one of
// the KEY_WOW64 flags; a key that exists but may not be read also gives false.
bool OpenKeyInView(HKEY root, const WCHAR* keyPath, REGSAM view) {
  if (keyPath == nullptr) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

const ProductFiles& Files() { return *g_files; }
// Keeps the pointer, not a copy of the set.
void SetFiles(const ProductFiles* files) { g_files = files != nullptr ? files : &kDefaults; }

bool GetVZPath(WCHAR* folder, DWORD chars, bool view32) {
  if (folder == nullptr || chars == 0) return false;
  HKEY key = nullptr;
  const std::wstring keyPath = std::wstring(kAppPaths) + L"SCANNER.EXE";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE | (view32 ? KEY_WOW64_32KEY : 0), &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  WCHAR value[kTextChars + 1] = {};
  // The query is offered one character less than the buffer holds, so a value stored without a
  // terminator still ends at the zero left in the last place.
  DWORD bytes = kTextChars * sizeof(WCHAR);
  const LSTATUS status = RegQueryValueExW(key, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  const std::wstring path = WithBackslash(value);
  // Measured after the backslash was added: "C:\KX" becomes the six characters "C:\KX\" and needs
  // a buffer of seven.
  if (path.size() >= chars) return false;
  std::wcscpy(folder, path.c_str());
  return true;
}

bool GetVZVersion(int16_t* major, int16_t* minor, WCHAR* folder, DWORD chars) {
  if (major == nullptr || minor == nullptr || folder == nullptr) return false;
  std::wstring product;
  if (!ProductFolder(&product) || product.size() >= chars) return false;
  // Filled before the file is read, so `folder` can hold the product folder even when the answer
  // is false; `major` and `minor` are set only on success.
  std::wcscpy(folder, product.c_str());
  FILE* file = _wfopen((product + L"scanchk.dat").c_str(), L"rb");
  if (file == nullptr) return false;
  unsigned char record[kVersionRecordBytes] = {};
  // A short read counts as failure. The version is stored low byte first, major in bytes 0 and 1,
  // minor in 2 and 3: 0C 00 01 00 gives 12 and 1.
  const bool read =
      std::fseek(file, kVersionOffset, SEEK_SET) == 0 && std::fread(record, 1, sizeof(record), file) == sizeof(record);
  std::fclose(file);
  if (!read) return false;
  *major = static_cast<int16_t>(record[0] | record[1] << 8);
  *minor = static_cast<int16_t>(record[2] | record[3] << 8);
  return true;
}

// Copies the file; the source stays where it is. Both folders must end with a backslash because
// the name is appended directly, and `chars` limits each full path, terminator included.
bool MoveToTemp(const WCHAR* sourceFolder, const WCHAR* targetFolder, DWORD chars, const WCHAR* fileName,
                bool deleteAtRestart) {
  if (sourceFolder == nullptr || targetFolder == nullptr || fileName == nullptr) return false;
  const std::wstring source = std::wstring(sourceFolder) + fileName;
  const std::wstring target = std::wstring(targetFolder) + fileName;
  if (source.size() >= chars || target.size() >= chars) return false;
  // The result of the delete is not needed: the copy below may overwrite, and its result decides.
  if (Exists(target)) DeleteFileW(target.c_str());
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) return false;
  // The mark is a courtesy: a copy left behind does no harm.
  if (deleteAtRestart) MoveFileExW(target.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}

bool BackupUinstFiles() {
  std::wstring product, temp;
  if (!ProductFolder(&product) || !TempFolder(&temp)) return false;
  const ProductFiles& files = Files();
  // The main program goes into the temporary folder itself, not into VZUINST, and without it no
  // copy folder is made.
  if (!MoveToTemp(product.c_str(), temp.c_str(), kTextChars, files.mainProgram.c_str(), true)) return false;
  const std::wstring copy = temp + L"VZUINST\\";
  // Made anew, and writable by administrators and the system only: nobody else may put a file in
  // it between the copy and the uninstaller's start.
  if (Exists(copy) && !DeleteFolderTree(copy)) return false;
  // Fails when the folder exists, so one that reappeared after the delete is not taken over. The
  // restriction follows before the first file is copied in.
  if (!CreateDirectoryW(copy.c_str(), nullptr)) return false;
  if (!RestrictToAdministrators(copy.c_str())) return false;
  // A product without this module is fine, but one that has it must get it copied.
  if (Exists(product + files.optionalModule) &&
      !MoveToTemp(product.c_str(), copy.c_str(), kTextChars, files.optionalModule.c_str(), false)) {
    return false;
  }
  // Stops at the first file that fails. The default list begins with the uninstaller, so a later
  // failure still leaves that one in the copy.
  for (const std::wstring& name : files.copy) {
    if (!MoveToTemp(product.c_str(), copy.c_str(), kTextChars, name.c_str(), false)) return false;
  }
  return true;
}

// Below version 12 `extra` and `process` are not used, and `settingsFile` counts only for a silent
// removal. The uninstaller's exit code is fetched but has no part in the answer.
bool LaunchUnInstall(bool silent, const WCHAR* settingsFile, const WCHAR* extra, HANDLE* process) {
  int16_t major = 0, minor = 0;
  WCHAR folder[kTextChars] = {};
  if (!GetVZVersion(&major, &minor, folder, kTextChars)) return false;
  const ProductFiles& files = Files();
  DWORD exitCode = 0;
  if (major < 12) {
    const std::wstring program = folder + files.uninstaller;
    std::wstring parameters;
    // A silent removal with C:\s.iss gives -s "C:\s.iss"; one that is not silent has no
    // parameters, and null is passed for them.
    if (silent) parameters = settingsFile != nullptr ? L"-s \"" + std::wstring(settingsFile) + L"\"" : L"-s";
    if (program.size() >= kTextChars || parameters.size() >= kTextChars) return false;
    return setup::PsExecFile(program.c_str(), parameters.empty() ? nullptr : parameters.c_str(), 1, 0, nullptr,
                             &exitCode);
  }
  BackupUinstFiles();  // a copy that failed part way still has the uninstaller, or the start fails
  std::wstring temp;
  if (!TempFolder(&temp)) return false;
  const std::wstring program = temp + L"VZUINST\\" + files.uninstaller;
  const std::wstring mode = silent ? L"/silent" : L"/vzui";
  // Silent, with settings C:\s.ini and `extra` "/uninstca", the line becomes /silent "C:\s.ini"
  // /vzdiffpath /uninstca. The quotes keep a path with blanks together.
  std::wstring parameters =
      settingsFile != nullptr ? mode + L" \"" + settingsFile + L"\" /vzdiffpath" : mode + L" /vzdiffpath";
  if (extra != nullptr) parameters += L" " + std::wstring(extra);
  if (program.size() >= kTextChars || parameters.size() >= kTextChars) return false;
  HANDLE event = nullptr;
  if (silent) {
    // Manual-reset and signalled from the start. If the name exists already, CreateEventW opens
    // that event and leaves its state alone, so this is no lock against a second removal.
    event = CreateEventW(nullptr, TRUE, TRUE, kUninstallEvent);
    if (event == nullptr) return false;
  }
  // Declared before the starts below so that the event lasts until they return; for a removal that
  // is waited for, that is until the uninstaller has ended.
  ScopeGuard closeEvent([&] {
    if (event != nullptr) CloseHandle(event);
  });
  // Looked for in the whole command line, and case matters. Only this start does not wait and
  // passes `process` on; on the other ways out the caller's handle variable is left untouched.
  if (parameters.find(L"/uninstca") != std::wstring::npos) {
    return setup::PsExecFile(program.c_str(), parameters.c_str(), 0, 0, nullptr, &exitCode, process);
  }
  return setup::PsExecFile(program.c_str(), parameters.c_str(), 1, 0, nullptr, &exitCode);
}

// The VZ32.EXE key in either view is enough; unlike the check for the newer product, no folder or
// file is looked at.
bool CheckForOldVzInstalled() {
  const std::wstring key = std::wstring(kAppPaths) + L"VZ32.EXE";
  return OpenKeyInView(HKEY_LOCAL_MACHINE, key.c_str(), 0) ||
         IsWOW64RegistryKeyPresent(HKEY_LOCAL_MACHINE, key.c_str());
}

bool CheckForNewVzInstalled() {
  const std::wstring key = std::wstring(kAppPaths) + L"SCANNER.EXE";
  WCHAR folder[kTextChars] = {};
  const bool inDefault = OpenKeyInView(HKEY_LOCAL_MACHINE, key.c_str(), 0);
  const bool in32 = IsWOW64RegistryKeyPresent(HKEY_LOCAL_MACHINE, key.c_str());
  if (inDefault) {
    // The process's own view comes first; when its entry gives no usable path, the 32-bit view is
    // tried, provided the key exists there.
    if (!GetVZPath(folder, kTextChars, false) && !(in32 && GetVZPath(folder, kTextChars, true))) return false;
  } else if (!in32 || !GetVZPath(folder, kTextChars, true)) {
    return false;
  }
  const std::wstring product = folder;
  if (!Exists(product)) return false;
  // One missing file makes the product count as not installed, so leftovers of a partial removal
  // do not block a new installation.
  for (const std::wstring& name : Files().complete) {
    if (!Exists(product + name)) return false;
  }
  return true;
}

// False with code 0 says that nothing was found, not that the clean-up worked: a missing folder or
// a failed vzclean.exe changes nothing in the answer.
bool CheckForVZAlreadyInstalled(DWORD* code) {
  if (code == nullptr) return false;
  *code = 0;
  if (CheckForOldVzInstalled() || CheckForNewVzInstalled()) {
    *code = kCodeAlreadyInstalled;
    return true;
  }
  WCHAR folder[kTextChars] = {};
  if (setup::GetModulePath(folder, kTextChars)) {
    const std::wstring program = WithBackslash(folder) + L"vzclean.exe";
    DWORD exitCode = 0;
    // Waits for the tool to end, so a caller that goes on to install does not run alongside it.
    setup::PsExecFile(program.c_str(), L"/silent", 1, 0, nullptr, &exitCode);
  }
  return false;
}

bool IsWOW64RegistryKeyPresent(HKEY root, const WCHAR* keyPath) {
  return OpenKeyInView(root, keyPath, KEY_WOW64_32KEY);
}
bool Is64RegistryKeyPresent(HKEY root, const WCHAR* keyPath) { return OpenKeyInView(root, keyPath, KEY_WOW64_64KEY); }

bool ReadProductInfo(WCHAR* company, DWORD companyChars, WCHAR* product, DWORD productChars) {
  if (company == nullptr || product == nullptr || companyChars == 0 || productChars == 0) return false;
  HMODULE module = LoadProductQuery();
  if (module == nullptr) return false;
  // Unloads the module on each return below; the texts are in local buffers by then, so nothing
  // points into it.
  ScopeGuard release([&] { FreeLibrary(module); });
  using Rpi = BOOL (*)(char*, char*);
  auto rpi = reinterpret_cast<Rpi>(GetProcAddress(module, "RPI"));
  if (rpi == nullptr) return false;
  char companyText[kNameBytes] = {};
  char productText[kNameBytes] = {};
  // An answer of 0 is no failure: the default names take its place. As the company is written
  // first, it can be filled even when the product name does not fit and the result is false.
  if (rpi(companyText, productText) == 0) {
    return CopyText(L"Norvale", company, companyChars) && CopyText(Files().defaultProductName, product, productChars);
  }
  // The module's texts end within their buffers, whatever it wrote.
  companyText[kNameBytes - 1] = '\0';
  productText[kNameBytes - 1] = '\0';
  DWORD error = 0;
  return AnsiToWide(companyText, company, companyChars, &error) &&
         AnsiToWide(productText, product, productChars, &error);
}

bool GetCopyType(int16_t* copyType) {
  if (copyType == nullptr) return false;
  WCHAR company[kTextChars] = {};
  WCHAR product[kTextChars] = {};
  if (!ReadProductInfo(company, kTextChars, product, kTextChars)) return false;
  // With the default names this is SOFTWARE\Norvale\Kestrix.
  const std::wstring key = std::wstring(L"SOFTWARE\\") + company + L"\\" + product;
  if (key.size() >= kTextChars) return false;
  // A terminator of our own after the value, should it not bring one.
  WCHAR text[kCopyTypeChars + 1] = {};
  // Ten bytes are offered, room for four digits and the terminator. A text that does not begin
  // with a number is read as 0 and still answers true.
  DWORD bytes = kCopyTypeChars * sizeof(WCHAR);
  if (!GetRegistryValue(HKEY_LOCAL_MACHINE, key.c_str(), L"Type", reinterpret_cast<BYTE*>(text), &bytes)) return false;
  *copyType = static_cast<int16_t>(std::wcstol(text, nullptr, 10));
  return true;
}

bool GetScanChkCopyType(BYTE* copyType) {
  if (copyType == nullptr) return false;
  HMODULE module = LoadProductQuery();
  if (module == nullptr) return false;
  ScopeGuard release([&] { FreeLibrary(module); });
  using Gct = BOOL (*)(BYTE*);
  auto gct = reinterpret_cast<Gct>(GetProcAddress(module, "GCT"));
  // The module writes into a local, so the caller's byte changes only on success.
  BYTE value = 0;
  if (gct == nullptr || gct(&value) == 0) return false;
  *copyType = value;
  return true;
}

bool RegisterComponent(const WCHAR* modulePath) { return CallRegistration(modulePath, "DllRegisterServer", L"/s "); }
bool UnRegisterComponent(const WCHAR* modulePath) {
  return CallRegistration(modulePath, "DllUnregisterServer", L"/u /s ");
}
bool RegisterComponentWOW(const WCHAR* modulePath) { return CallRegsvr32WOW(modulePath, L"/s "); }
bool UnRegisterComponentWOW(const WCHAR* modulePath) { return CallRegsvr32WOW(modulePath, L"/u /s "); }

// Ready means that the service is not disabled, whether or not it runs at the moment. Full access
// is asked for, so a caller without those rights gets false as well.
bool IsMSIEngineReady() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  ScopeGuard closeManager([&] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"MSIServer", SERVICE_ALL_ACCESS);
  if (service == nullptr) return false;
  ScopeGuard closeService([&] { CloseServiceHandle(service); });
  // The call puts the record and the strings it points to into this one buffer; 8192 bytes is the
  // most it can need.
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) return false;
  return config->dwStartType != SERVICE_DISABLED;
}

bool IsMSIRunning() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  ScopeGuard closeManager([&] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"MSIServer", SERVICE_QUERY_STATUS);
  if (service == nullptr) return false;
  ScopeGuard closeService([&] { CloseServiceHandle(service); });
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return false;
  // The comparison is for equality, not for a bit: a running service that also accepts a stop
  // gives false.
  return status.dwCurrentState == SERVICE_RUNNING && status.dwControlsAccepted == SERVICE_ACCEPT_SHUTDOWN;
}

bool IsDiskSpaceAvailable(const WCHAR* path, DWORD megabytes, DWORD* code) {
  // These bad arguments leave `code` untouched; past this point it is 0 or the reason for the
  // failure.
  if (path == nullptr || code == nullptr || megabytes == 0) return false;
  *code = 0;
  if (std::wcslen(path) < 3) {
    *code = kCodeNoFreeSpace;
    return false;
  }
  // The drive's root, as "C:\" from "C:\Program Files\App", so the folder itself need not exist
  // yet.
  const std::wstring root(path, 3);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) {
    *code = kCodeNoFreeSpace;
    return false;
  }
  // The shift divides by 1,048,576 and drops the rest: 104,857,599 bytes are 99 megabytes and fail
  // a requirement of 100. The figure is what the calling user may use, which a quota can make
  // smaller than the free space.
  if ((available.QuadPart >> 20) < megabytes) {
    *code = kCodeTooLittleSpace;
    return false;
  }
  return true;
}

bool IsUserAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins)) return false;
  // The token of the calling thread (or the process's when it impersonates nobody). Membership
  // counts only an enabled group: an administrator's filtered token holds it for denial only.
  BOOL member = FALSE;
  // The call's own result and the membership are separate answers; both are needed, and a failed
  // query counts as no administrator.
  const bool asked = CheckTokenMembership(nullptr, admins, &member) != FALSE;
  FreeSid(admins);
  return asked && member != FALSE;
}

bool CreateFontForNormalText(const WCHAR* faceName, LONG height, bool bold, bool italic, LOGFONTW* font,
                             DWORD recordSize) {
  // The system's version does not change while the process runs.
  static const BYTE quality = [] {
    bool xpOrLater = false;
    // If the version cannot be found out, antialiased is chosen and stays so for the life of the
    // process.
    return IsOSVersionEqualOrGreater(kOsWindowsXP, &xpOrLater) && xpOrLater ? BYTE{CLEARTYPE_QUALITY}
                                                                            : BYTE{ANTIALIASED_QUALITY};
  }();
  if (!FillFont(faceName, height, bold, font, recordSize)) return false;
  font->lfItalic = italic ? 1 : 0;
  // Must follow FillFont, which clears the record and sets plain antialiasing.
  font->lfQuality = quality;
  return true;
}

// Headings keep what FillFont sets: antialiased, and not italic because the record was cleared.
bool CreateFontForHeading(const WCHAR* faceName, LONG height, bool bold, LOGFONTW* font, DWORD recordSize) {
  return FillFont(faceName, height, bold, font, recordSize);
}

}  // namespace buildfetch::product
