// String resources, the product's folders from its App Paths entry, the program's own folder and
// the system folders.
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/shortpath.h"
#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/base/module.h"
#include "platform/base/resources.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/sysfolders.h"
#include "setup/installer/setuphelp.h"

// GetSystemWow64DirectoryW/A are the layer's, linked: the branch for a kernel32 without them has no
// counterpart here.

namespace setup {
namespace {

constexpr const wchar_t* kScannerAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr DWORD kPathChars = MAX_PATH;
constexpr DWORD kStoredPathChars = 512;

// Compares by code value and ignores case, independent of the user's language, which is how
// Windows file names are matched. A trailing backslash counts: "C:\App" and "C:\App\" differ.
bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// All or nothing: a text that does not fit with its null leaves the buffer untouched. 259
// characters go into a buffer of 260, 260 do not.
bool CopyOut(const std::wstring& text, WCHAR* buffer, DWORD chars) {
  if (text.size() >= chars) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return true;
}

// The value "Path" of the product's App Paths entry, at most `chars` - 1 characters of it.
bool ReadProductPath(std::wstring& path, DWORD chars) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScannerAppPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  ScopeGuard close([&] { RegCloseKey(key); });
  std::wstring value(chars, L'\0');
  // The capacity in bytes, as the registry call expects it; a value that needs more makes the
  // query fail instead of being cut.
  DWORD bytes = chars * sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  // Registry text may be stored without its null, so one is forced at the end. The assignment
  // below then stops at the first null, which drops the padding; otherwise path would keep a
  // length of `chars` and match nothing in SameText.
  value[chars - 1] = L'\0';
  path = value.c_str();
  return true;
}

// Resolves short names such as "PROGRA~1". The path has to exist, or the call returns 0; a result
// of kPathChars or more is the size needed, not a length written.
bool LongForm(const std::wstring& path, std::wstring& longPath) {
  WCHAR buffer[kPathChars] = {};
  const DWORD n = GetLongPathNameW(path.c_str(), buffer, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  longPath = buffer;
  return true;
}

// Turns a wide getter into a narrow one: it runs the getter on a local buffer and converts the
// result to UTF-8, not to the ANSI code page. The limit is in bytes, so a path with accented
// letters needs more room than its character count.
bool Narrow(bool (*wide)(WCHAR*, DWORD), char* buffer, DWORD bytes) {
  if (buffer == nullptr || bytes == 0) return false;
  WCHAR text[kPathChars] = {};
  return wide(text, kPathChars) && ConvertWideCharToUTF8Buffer(text, buffer, bytes);
}

// Room is needed for the backslash and the null: with chars at 260, 258 characters still fit (258
// + 2 = 260) and 259 do not. A text that already ends in a backslash is left as it is and needs no
// extra room.
bool EndWithBackslash(WCHAR* buffer, DWORD chars, DWORD* error) {
  const size_t n = std::wcslen(buffer);
  if (n > 0 && buffer[n - 1] == L'\\') return true;
  if (n + 2 > chars) {
    *error = ERROR_INSUFFICIENT_BUFFER & 0xFFFF;
    return false;
  }
  buffer[n] = L'\\';
  buffer[n + 1] = L'\0';
  return true;
}

bool EndWithBackslashA(char* buffer, DWORD bytes, DWORD* error) {
  const size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\\') return true;
  if (n + 2 > bytes) {
    *error = ERROR_INSUFFICIENT_BUFFER & 0xFFFF;
    return false;
  }
  buffer[n] = '\\';
  buffer[n + 1] = '\0';
  return true;
}

// Shared by the system folder getters. A query returns the length written, 0 on failure, or the
// size needed when the buffer is too small, hence the two error sources. *error is written only on
// failure, and not when an argument is null or chars is 0.
bool FolderW(UINT (*query)(WCHAR*, UINT), WCHAR* buffer, DWORD chars, DWORD* error) {
  if (buffer == nullptr || chars == 0 || error == nullptr) return false;
  const UINT n = query(buffer, chars);
  if (n == 0 || n >= chars) {
    *error = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  return EndWithBackslash(buffer, chars, error);
}

bool FolderA(UINT (*query)(char*, UINT), char* buffer, DWORD bytes, DWORD* error) {
  if (buffer == nullptr || bytes == 0 || error == nullptr) return false;
  const UINT n = query(buffer, bytes);
  if (n == 0 || n >= bytes) {
    *error = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  return EndWithBackslashA(buffer, bytes, error);
}

// These four give the system calls the exact function pointer types that FolderW and FolderA take.
UINT SystemFolderW(WCHAR* buffer, UINT chars) { return GetSystemDirectoryW(buffer, chars); }
UINT SystemFolderA(char* buffer, UINT bytes) { return GetSystemDirectoryA(buffer, bytes); }
UINT Wow64FolderW(WCHAR* buffer, UINT chars) { return GetSystemWow64DirectoryW(buffer, chars); }
UINT Wow64FolderA(char* buffer, UINT bytes) { return GetSystemWow64DirectoryA(buffer, bytes); }

// The folder getter's result ends in a backslash, so the file name is appended directly and should
// not start with one. The getter's error code is dropped; the caller learns only true or false.
bool FileW(bool (*folder)(WCHAR*, DWORD, DWORD*), const WCHAR* file, WCHAR* buffer, DWORD chars) {
  if (file == nullptr || buffer == nullptr || chars == 0) return false;
  DWORD error = 0;
  WCHAR path[kPathChars] = {};
  if (!folder(path, kPathChars, &error)) return false;
  return CopyOut(std::wstring(path) + file, buffer, chars);
}

bool FileA(bool (*folder)(char*, DWORD, DWORD*), const char* file, char* buffer, DWORD bytes) {
  if (file == nullptr || buffer == nullptr || bytes == 0) return false;
  DWORD error = 0;
  // 4 * 260 = 1040 bytes, enough for 260 characters of up to four bytes each.
  char path[4 * kPathChars] = {};
  if (!folder(path, sizeof(path), &error)) return false;
  const std::string text = std::string(path) + file;
  if (text.size() >= bytes) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Returns false when the string is missing, yet still leaves something to show: the first fallback
// that fits with its null. "Resource not found." needs 20 places and "N/A" 4, so a buffer of 10
// gets "N/A" and one of 3 gets an empty text.
bool LoadStringResourceW(HMODULE module, UINT id, WCHAR* buffer, int chars) {
  if (module == nullptr || buffer == nullptr || chars <= 0) return false;
  if (LoadStringW(module, id, buffer, chars) > 0) return true;
  for (const wchar_t* text : {L"Resource not found.", L"N/A", L""}) {
    if (CopyOut(text, buffer, static_cast<DWORD>(chars))) break;
  }
  return false;
}

bool LoadStringResourceA(HMODULE module, UINT id, char* buffer, int bytes) {
  if (module == nullptr || buffer == nullptr || bytes <= 0) return false;
  if (LoadStringA(module, id, buffer, bytes) > 0) return true;
  for (const char* text : {"Resource not found.", "N/A", ""}) {
    // Strictly less, so that the null copied below has a place.
    if (std::strlen(text) < static_cast<size_t>(bytes)) {
      std::memcpy(buffer, text, std::strlen(text) + 1);
      break;
    }
  }
  return false;
}

bool GetModulePath(WCHAR* buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return false;
  const DWORD n = GetModuleFileNameW(nullptr, buffer, chars);
  // A cut path fills the whole buffer and sets the last error, so both are checked; half a path
  // would give a wrong folder.
  if (n == 0 || (n == chars && GetLastError() == ERROR_INSUFFICIENT_BUFFER)) return false;
  WCHAR* slash = std::wcsrchr(buffer, L'\\');
  // Ends the text after the last backslash, keeping it: "C:\App\setup.exe" becomes "C:\App\". The
  // callers append names to it directly.
  if (slash != nullptr) slash[1] = L'\0';
  return true;
}

bool GetModulePathA(char* buffer, DWORD bytes) { return Narrow(GetModulePath, buffer, bytes); }

// Takes no size: the caller's buffer must hold MAX_PATH characters.
bool GetModuleShortPath(WCHAR* buffer) {
  if (buffer == nullptr) return false;
  WCHAR path[kPathChars] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  WCHAR* slash = std::wcsrchr(path, L'\\');
  if (slash == nullptr) return false;
  slash[1] = L'\0';
  WCHAR shortPath[kPathChars] = {};
  // Without a usable short form the ordinary path is returned, and the call still succeeds.
  const WCHAR* result = ShortOrLongPathW(path, shortPath, kPathChars) ? shortPath : path;
  return CopyOut(result, buffer, kPathChars);
}

bool ConvertWideCharToUTF8Buffer(const wchar_t* text, char* buffer, DWORD bytes) {
  if (text == nullptr || buffer == nullptr || bytes == 0) return false;
  // The measuring call counts the terminating null, because the length is given as -1. A single
  // "é" needs 3 bytes, so 2 are refused before anything is written.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || static_cast<DWORD>(needed) > bytes) return false;
  return WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, static_cast<int>(bytes), nullptr, nullptr) > 0;
}

// Gives the product's folder as registered, unless the program runs from it; then the program's
// own spelling is returned. Both the running folder and the registry value must be readable, or it
// fails.
bool CFGetNorvalePathW(WCHAR* buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return false;
  WCHAR module[kPathChars] = {};
  std::wstring stored;
  if (!GetModulePath(module, kPathChars) || !ReadProductPath(stored, kPathChars)) return false;
  if (SameText(stored, module)) return CopyOut(module, buffer, chars);
  std::wstring longModule;
  // The program may have been started through a short path, which would not match a long one in
  // the registry, so the comparison is repeated with the long form.
  if (!LongForm(module, longModule)) return false;
  return CopyOut(SameText(stored, longModule) ? longModule : stored, buffer, chars);
}

bool CFGetNorvalePathA(char* buffer, DWORD bytes) { return Narrow(CFGetNorvalePathW, buffer, bytes); }

bool GetProductConfigPathW(WCHAR* buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return false;
  WCHAR product[kPathChars] = {};
  // "Config\" is appended as is, so this depends on the product folder ending in a backslash.
  return CFGetNorvalePathW(product, kPathChars) && CopyOut(std::wstring(product) + L"Config\\", buffer, chars);
}

bool GetProductConfigPathA(char* buffer, DWORD bytes) { return Narrow(GetProductConfigPathW, buffer, bytes); }

bool GetSystemDirPath(WCHAR* buffer, DWORD chars, DWORD* error) { return FolderW(SystemFolderW, buffer, chars, error); }
bool GetSystemDirPathA(char* buffer, DWORD bytes, DWORD* error) { return FolderA(SystemFolderA, buffer, bytes, error); }
bool GetSysWow64DirPath(WCHAR* buffer, DWORD chars, DWORD* error) {
  return FolderW(Wow64FolderW, buffer, chars, error);
}
bool GetSysWow64DirPathA(char* buffer, DWORD bytes, DWORD* error) {
  return FolderA(Wow64FolderA, buffer, bytes, error);
}
bool GetSystemFilePath(const WCHAR* file, WCHAR* buffer, DWORD chars) {
  return FileW(GetSystemDirPath, file, buffer, chars);
}
bool GetSystemFilePathA(const char* file, char* buffer, DWORD bytes) {
  return FileA(GetSystemDirPathA, file, buffer, bytes);
}
bool GetSysWow64FilePath(const WCHAR* file, WCHAR* buffer, DWORD chars) {
  return FileW(GetSysWow64DirPath, file, buffer, chars);
}
bool GetSysWow64FilePathA(const char* file, char* buffer, DWORD bytes) {
  return FileA(GetSysWow64DirPathA, file, buffer, bytes);
}

// False means either another folder or that one of the paths could not be read; the two cases are
// not told apart.
bool IsRunningFromProductFolder() {
  WCHAR module[kPathChars] = {};
  std::wstring stored;
  if (!GetModulePath(module, kPathChars) || !ReadProductPath(stored, kPathChars)) return false;
  if (SameText(stored, module)) return true;
  std::wstring longModule;
  return LongForm(module, longModule) && SameText(stored, longModule);
}

// The return value says whether the question could be answered; the answer is in *inFolder, which
// is left alone on failure.
bool IsPathInProductFolder(const WCHAR* path, bool* inFolder) {
  if (path == nullptr || inFolder == nullptr) return false;
  WCHAR product[kPathChars] = {};
  std::wstring longProduct;
  std::wstring longPath;
  // Both sides are brought to their long form, so a short path to the same place still matches.
  // That requires both to exist: a file not yet created gives false, not "outside". The length
  // test that follows keeps the prefix comparison within longPath.
  if (!CFGetNorvalePathW(product, kPathChars) || !LongForm(product, longProduct) || !LongForm(path, longPath)) {
    return false;
  }
  *inFolder = longPath.size() >= longProduct.size() &&
              CompareStringOrdinal(longPath.c_str(), static_cast<int>(longProduct.size()), longProduct.c_str(),
                                   static_cast<int>(longProduct.size()), TRUE) == CSTR_EQUAL;
  return true;
}

// Takes no size: the buffer must hold kStoredPathChars (512) characters, more than MAX_PATH.
bool GetVZPath(WCHAR* buffer) {
  if (buffer == nullptr) return false;
  // Read into a zero-filled buffer larger than the value may be, so that the text always ends in it.
  std::wstring stored;
  if (!ReadProductPath(stored, kStoredPathChars)) return false;
  return CopyOut(stored, buffer, kStoredPathChars);
}

// Unlike the other copies here, it shortens a text that is too long and still returns true:
// "abcdef" into 4 bytes gives "abc".
bool CopyTextA(const char* text, char* buffer, DWORD bytes) {
  if (text == nullptr || buffer == nullptr || bytes == 0) return false;
  const size_t n = strnlen(text, bytes - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return true;
}

}  // namespace setup
