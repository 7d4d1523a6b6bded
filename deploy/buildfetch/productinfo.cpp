/*
 * Finds out which products are installed by chaining lookups, each built on the one before. The
 * product folder and MSICONF.DAT give a version, the version gives program and service names, and
 * the program name gives the App Paths key whose "Path" value is read. A second chain asks the
 * product's own modules for the company and product names, which form the registry key that holds
 * the copy type. IsClientOfConsole joins both chains. Nothing is cached, so each call reads the
 * system again and reflects its present state.
 */
#include "deploy/buildfetch/productinfo.h"

#include <cstdlib>
#include <cwchar>
#include <string>

#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/helpers.h"
#include "platform/base/module.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "setup/installer/setuphelp.h"

namespace buildfetch {
namespace {

// Ends in a backslash because the program name is appended directly.
constexpr const WCHAR* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// Sizes of the system's UTF-16 texts, in characters here ("520 bytes" are 260 characters).
constexpr DWORD kAppPathChars = 260;
constexpr DWORD kNameChars = 200;
// RPI is given no buffer sizes, so this is the room each of its two names gets.
constexpr int kAnsiNameBytes = 260;
constexpr DWORD kCopyTypeChars = 5;
constexpr UINT kCompanyTextId = 101;
constexpr UINT kProductTextId = 102;

// Signature of the export "RPI": it fills two ANSI buffers, and a result other than FALSE counts
// as success.
typedef BOOL (*RpiFunction)(char* company, char* product);

// The key follows the installed version: for 10.1 a program name such as AGENTSVC1001.EXE is
// appended to the App Paths prefix. Without a readable version there is no key, and the kind
// counts as absent.
bool AppPathsKey(int kind, std::wstring& key) {
  WCHAR exe[MAX_PATH] = {};
  if (!GetProductExeName(exe, MAX_PATH, kind)) return false;
  key = std::wstring(kAppPaths) + exe;
  return true;
}

// The value "Path" of the kind's App Paths entry into `bytes` bytes of `out`.
bool ReadAppPath(int kind, REGSAM view, WCHAR* out, DWORD bytes) {
  std::wstring key;
  if (!AppPathsKey(kind, key)) return false;
  HKEY handle = nullptr;
  // `view` is added to the access rights to choose the registry view; 0 keeps the default view of
  // this process.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS) {
    return false;
  }
  ScopeGuard close([&] { RegCloseKey(handle); });
  DWORD type = 0;
  // `bytes` is this function's own copy, so the caller doesn't learn the length. A value larger
  // than the buffer makes the query fail instead of being cut.
  return RegQueryValueExW(handle, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes) == ERROR_SUCCESS;
}

// Both names from the product's resource module of `folder`.
bool NamesFromResources(const std::wstring& folder, WCHAR* company, DWORD companyChars, WCHAR* product,
                        DWORD productChars) {
  // The altered search path makes Windows look for the module's own dependencies in its folder
  // rather than in that of the running program.
  HMODULE module = LoadLibraryExW((folder + kProductResourceModule).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return false;
  ScopeGuard free([&] { FreeLibrary(module); });
  // Both texts are loaded before either result is tested, so one buffer may be filled even when
  // the answer is false.
  const bool haveCompany = setup::LoadStringResourceW(module, kCompanyTextId, company, static_cast<int>(companyChars));
  const bool haveProduct = setup::LoadStringResourceW(module, kProductTextId, product, static_cast<int>(productChars));
  return haveCompany && haveProduct;
}

}  // namespace

bool CFGetNorvalePathW(WCHAR* folder, DWORD chars) {
  if (folder == nullptr || chars == 0) return false;
  return setup::CFGetNorvalePathW(folder, chars);
}

bool GetMsiConfVersion(int16_t* major, int16_t* minor) {
  if (major == nullptr || minor == nullptr) return false;
  WCHAR program[MAX_PATH] = {};
  if (!GetModulePath(program, MAX_PATH)) return false;
  WCHAR product[MAX_PATH] = {};
  std::wstring productFolder;
  // A failed folder lookup doesn't end the call: null is passed on instead, so that a file beside
  // the program can still give the version.
  if (CFGetNorvalePathW(product, MAX_PATH)) {
    productFolder = product;
    if (!productFolder.empty() && productFolder.back() != L'\\') productFolder.push_back(L'\\');
  }
  return GetMsiConfVersionIn(program, productFolder.empty() ? nullptr : productFolder.c_str(), major, minor);
}

bool GetProductExeName(WCHAR* text, DWORD chars, int kind) {
  if (text == nullptr || chars == 0) return false;
  int16_t major = 0, minor = 0;
  // The version is read first; if that fails, no name is built from the initial 0.0.
  return GetMsiConfVersion(&major, &minor) && FormatProductExeName(major, minor, text, chars, kind);
}

bool GetProductServiceName(WCHAR* text, DWORD chars, int kind) {
  if (text == nullptr || chars == 0) return false;
  int16_t major = 0, minor = 0;
  return GetMsiConfVersion(&major, &minor) && FormatProductServiceName(major, minor, text, chars, kind);
}

bool GetProductAppPath(WCHAR* folder, DWORD chars, int kind) {
  if (folder == nullptr || chars == 0) return false;
  // A value that fills the buffer would have no terminator: one character is kept for it.
  std::wmemset(folder, L'\0', chars);
  // With 260 characters the query may fill 518 bytes, and the last character stays the zero set
  // above.
  return ReadAppPath(kind, 0, folder, (chars - 1) * sizeof(WCHAR));
}

bool IsProductAppPathPresent(int kind) {
  WCHAR path[kAppPathChars] = {};
  // The text itself is dropped, so the whole buffer may be filled without room for a terminator.
  return ReadAppPath(kind, kind == kProductAgentServer ? KEY_WOW64_32KEY : 0, path, sizeof(path));
}

bool IsProductServiceInstalled(int kind) {
  // The registry is asked first, so a missing entry ends the check before the service manager is
  // opened.
  if (!IsProductAppPathPresent(kind)) return false;
  WCHAR name[MAX_PATH] = {};
  if (!GetProductServiceName(name, MAX_PATH, kind)) return false;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  if (manager == nullptr) return false;
  ScopeGuard closeManager([&] { CloseServiceHandle(manager); });
  // Opening is the whole test: a stopped service counts as installed, and one that refuses read
  // access counts as missing.
  SC_HANDLE service = OpenServiceW(manager, name, GENERIC_READ);
  if (service == nullptr) return false;
  CloseServiceHandle(service);
  return true;
}

bool ReadProductInfoEx(WCHAR* company, DWORD companyChars, WCHAR* product, DWORD productChars) {
  if (company == nullptr || product == nullptr || companyChars == 0 || productChars == 0) return false;
  WCHAR folderText[MAX_PATH] = {};
  if (!CFGetNorvalePathW(folderText, MAX_PATH)) return false;
  std::wstring folder(folderText);
  if (folder.back() != L'\\') folder.push_back(L'\\');
  HMODULE query = LoadLibraryExW((folder + L"prodquery.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (query == nullptr) return false;
  // The module must stay loaded while `rpi` can be called; the guard releases it when the function
  // returns.
  ScopeGuard free([&] { FreeLibrary(query); });
  auto rpi = reinterpret_cast<RpiFunction>(GetProcAddress(query, "RPI"));
  if (rpi == nullptr) return false;
  char companyAnsi[kAnsiNameBytes] = {};
  char productAnsi[kAnsiNameBytes] = {};
  // Once RPI reports success its texts decide the result: a failed conversion returns false and
  // doesn't turn to the resource texts, which are used only after a FALSE.
  if (rpi(companyAnsi, productAnsi) != FALSE) {
    // The module's texts are its own: never read past the buffers it was given.
    companyAnsi[kAnsiNameBytes - 1] = '\0';
    productAnsi[kAnsiNameBytes - 1] = '\0';
    DWORD error = 0;
    return AnsiToWide(companyAnsi, company, companyChars, &error) &&
           AnsiToWide(productAnsi, product, productChars, &error);
  }
  return NamesFromResources(folder, company, companyChars, product, productChars);
}

bool GetCType(int16_t* copyType) {
  if (copyType == nullptr) return false;
  WCHAR company[kNameChars] = {};
  WCHAR product[kNameChars] = {};
  if (!ReadProductInfoEx(company, kNameChars, product, kNameChars)) return false;
  const std::wstring key = std::wstring(L"SOFTWARE\\") + company + L"\\" + product;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
  ScopeGuard close([&] { RegCloseKey(handle); });
  // Five characters and a terminator of our own, so a value that fills them is still one text.
  WCHAR text[kCopyTypeChars + 1] = {};
  // Five characters are 10 bytes. "1234" with its terminator fits exactly, while "12345" stored
  // with a terminator needs 12 and the query fails.
  DWORD bytes = kCopyTypeChars * sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(handle, L"CType", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  *copyType = static_cast<int16_t>(std::wcstol(text, nullptr, 10));
  // Text that doesn't start with a number converts to 0 and still counts as read.
  return true;
}

bool IsClientOfConsole() {
  int16_t copyType = 0;
  // An unreadable copy type is answered with true, before any service is looked for.
  if (!GetCType(&copyType)) return true;
  if (copyType == 3 || copyType == 4) return true;
  return IsProductServiceInstalled(kProductClientAgent);
}

bool AnsiToWide(const char* text, WCHAR* out, DWORD chars, DWORD* error) {
  if (text == nullptr || out == nullptr || chars == 0 || error == nullptr) return false;
  *error = 0;
  // The length -1 converts the terminator too, so `chars` must be at least one more than the
  // converted text; a smaller buffer is an error, not a cut.
  if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, out, static_cast<int>(chars)) == 0) {
    *error = GetLastError();
    return false;
  }
  return true;
}

}  // namespace buildfetch
