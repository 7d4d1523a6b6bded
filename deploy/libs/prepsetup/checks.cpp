// The installed checks and the product folders.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>

#include "agent/core/osversion.h"
#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/module.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "support/editioninfo/editioninfo.h"

namespace prepsetup {
namespace {

constexpr const WCHAR* kScannerKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
// The same key in narrow and wide form: the installed check uses the first, the folder export the
// second. They must stay equal, or the two would answer for different entries.
constexpr const char* kConsoleKeyBase = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\HUBSVC.EXE";
constexpr const WCHAR* kConsoleKeyBaseW = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\HUBSVC.EXE";
constexpr const WCHAR* kCorvaneKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Corvane.exe";
// The update manager's program; its App Paths entry is versioned like the agent's own.
constexpr const WCHAR* kUmKeyBase = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr.exe";
// The pause follows each passing failure, the last one included, so a registry that keeps
// answering with an invalid handle costs about 1.5 seconds before the answer is false.
constexpr int kAttempts = 3;
constexpr DWORD kRetryMs = 500;

// Reads a "Path" value into a zeroed buffer of one path; the text always ends inside it.
LONG ReadPath(const WCHAR* key, std::wstring* path) {
  // One character longer than the size passed to the registry call, so the last one stays zero
  // even when a stored value fills the rest without a terminator. `path` changes on success alone.
  WCHAR buffer[kPathChars + 1] = {};
  const LONG err =
      GetRegValueExW(HKEY_LOCAL_MACHINE, key, L"Path", reinterpret_cast<BYTE*>(buffer), kPathChars * sizeof(WCHAR));
  if (err == ERROR_SUCCESS) path->assign(buffer, wcsnlen(buffer, kPathChars));
  return err;
}

LONG ReadTextA(const char* key, const char* value, std::string* text) {
  // As in ReadPath, the spare last character ends the text. The size needs no factor here, since a
  // char is one byte.
  char buffer[kPathChars + 1] = {};
  const LONG err = GetRegValueExA(HKEY_LOCAL_MACHINE, key, value, reinterpret_cast<BYTE*>(buffer), kPathChars);
  if (err == ERROR_SUCCESS) text->assign(buffer, strnlen(buffer, kPathChars));
  return err;
}

// Writes a folder into a caller's buffer of one path, with the backslash when it has room.
bool WriteFolder(const WCHAR* key, WCHAR* out, const WCHAR* label) {
  PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
  if (out == nullptr) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL Parameter Received");
    return false;
  }
  std::wstring folder;
  const LONG err = ReadPath(key, &folder);
  if (err != ERROR_SUCCESS) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExW Failed (Err -> %ld)", static_cast<long>(err));
    return false;
  }
  // A value that exists but is empty counts as not found, so the caller's buffer is not touched.
  if (folder.empty()) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Path Not Found Hence Returning");
    return false;
  }
  // Room is needed for the backslash and the terminator: a folder of kPathChars - 2 characters
  // still gets it and then fills the buffer exactly, while one character more leaves the folder as
  // it is.
  if (folder.back() != L'\\' && folder.size() + 1 < kPathChars) folder += L'\\';
  std::wmemcpy(out, folder.c_str(), folder.size() + 1);
  PREPSETUP_LOG(LOG_LEVEL_INFO, L"%s%s", label, folder.c_str());
  return true;
}

}  // namespace

// The stand-alone update manager's entry carries the agent's major version and its minor plus 50
// in two digits: agent 10.6 gives "updmgr1056.exe".
bool StandAloneUmKey(std::wstring* key) {
  BYTE version[2] = {};
  DWORD error = 0;
  if (!GetVersionNumericW(version, nullptr, nullptr, &error)) return false;
  WCHAR digits[16] = {};
  std::swprintf(digits, 16, L"%u%02u", static_cast<unsigned>(version[0]), static_cast<unsigned>(version[1]) + 50u);
  *key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr") + digits + L".exe";
  return true;
}

// Asks the product's own PRODQUERY.DLL for its company and product names. If the path is too long,
// the library does not load, the export is missing or it answers 0, the fixed names are used, so
// false means a null folder and nothing else. `folder` must end in a backslash, as the file name
// is appended directly, and both outputs must hold kPathChars characters.
bool ReadProductInfo(const WCHAR* folder, char* company, char* product) {
  if (folder == nullptr) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"pcwszVZPath found NULL");
    return false;
  }
  char rpiCompany[kPathChars] = {};
  char rpiProduct[kPathChars] = {};
  bool answered = false;
  const std::wstring path = std::wstring(folder) + L"PRODQUERY.DLL";
  PREPSETUP_LOG(LOG_LEVEL_INFO, L"PRODQUERY Path is: %s", path.c_str());
  if (path.size() < kPathChars) {
    if (HMODULE module = LoadLibraryW(path.c_str())) {
      using Rpi = BOOL (*)(char*, char*);
      if (auto rpi = reinterpret_cast<Rpi>(GetProcAddress(module, "RPI"))) {
        answered = rpi(rpiCompany, rpiProduct) != 0;
        // The buffers were filled by another library; ending them here keeps the copies below
        // within kPathChars.
        rpiCompany[kPathChars - 1] = rpiProduct[kPathChars - 1] = '\0';
      }
      FreeLibrary(module);
    } else {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"LoadLibrary failed %u", static_cast<unsigned>(GetLastError()));
    }
  }
  std::strcpy(company, answered ? rpiCompany : "Norvale Technologies");
  std::strcpy(product, answered ? rpiProduct : "Kestrix");
  return true;
}

// Goes from the scanner's folder to the product names, from these to the product's registry key,
// and there compares CType and the console version. 0 means installed and -1 that something did
// not match; a registry error is returned unchanged, because PrepSetupIsAvInstalled tries again on
// ERROR_INVALID_HANDLE.
LONG CheckForIsAVInstalled() {
  std::wstring folder;
  LONG err = ReadPath(kScannerKey, &folder);
  if (err != ERROR_SUCCESS) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExW Failed (Err -> %ld)", static_cast<long>(err));
    return err;
  }
  // ReadProductInfo needs the closing backslash. Emptiness is tested first because back() on an
  // empty string is undefined.
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  char company[kPathChars] = {};
  char product[kPathChars] = {};
  if (!ReadProductInfo(folder.c_str(), company, product)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"ReadProductInfo function Failed");
    return -1;
  }
  // With the fallback names this gives "SOFTWARE\Norvale Technologies\Kestrix".
  const std::string key = std::string("SOFTWARE\\") + company + "\\" + product;
  PREPSETUP_LOGA(LOG_LEVEL_INFO, "ReadProductInfo Value is:%s", key.c_str());
  std::string ctype;
  err = ReadTextA(key.c_str(), "CType", &ctype);
  if (err != ERROR_SUCCESS) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExA function Failed (Err -> %ld)", static_cast<long>(err));
    return err;
  }
  // Compared as text, not as a number: "04" would not match.
  if (strcasecmp(ctype.c_str(), "4") != 0) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"CTYPE not Matched");
    return -1;
  }
  char version[kPathChars] = {};
  DWORD versionError = 0;
  if (!GetVersionStringA(version, kPathChars, &versionError)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetVersionString Failed");
    return -1;
  }
  PREPSETUP_LOGA(LOG_LEVEL_INFO, "Admin Console version:%s", version);
  std::string stored;
  err = ReadTextA(key.c_str(), "AdminConsoleVersion", &stored);
  if (err != ERROR_SUCCESS) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExA 2 function Failed (Err -> %ld)", static_cast<long>(err));
    return err;
  }
  PREPSETUP_LOGA(LOG_LEVEL_INFO, "Admin Console version (from reg):%s", stored.c_str());
  // The agent's version and the stored one must agree as texts, so "10.6" and "10.60" count as
  // different.
  if (strcasecmp(stored.c_str(), version) != 0) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"szAdminconsoleVersion not matched");
    return -1;
  }
  return 0;
}

}  // namespace prepsetup

using namespace prepsetup;

PREPSETUP_API bool PrepSetupIsAvInstalled() {
  return Guarded([] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      const LONG answer = CheckForIsAVInstalled();
      if (answer == 0) {
        PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Exit");
        return true;
      }
      // An invalid handle from the registry is passing; anything else is the answer.
      if (answer != ERROR_INVALID_HANDLE) break;
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"CheckForIsAVInstalled failed for attempt (%d)", attempt);
      Sleep(kRetryMs);
    }
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"CheckForIsAVInstalled failed");
    return false;
  });
}

PREPSETUP_API bool PrepSetupIsAcInstalled() {
  return Guarded([] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    // KEY_WOW64_32KEY selects the 32-bit registry view, also for a 64-bit process. It is added
    // when the version test both succeeds and says yes; otherwise the key is opened with plain
    // query access.
    REGSAM access = KEY_QUERY_VALUE;
    bool xpOrLater = false;
    if (IsOSVersionEqualOrGreater(2, &xpOrLater) && xpOrLater) access |= KEY_WOW64_32KEY;
    char key[kPathChars] = {};
    if (!GetRegAppPathByVersionA(kConsoleKeyBase, key, kPathChars)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegAppPathByVersion failed.");
      return false;
    }
    HKEY handle = nullptr;
    const LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, access, &handle);
    if (err != ERROR_SUCCESS) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"regopenkeyex failed. Error = %u", static_cast<unsigned>(err));
      return false;
    }
    BYTE path[kPathChars] = {};
    DWORD size = sizeof(path);
    // Only the value's presence matters; its text is not used. A Path longer than the buffer gives
    // an error and so counts as not installed. The result is kept so that the key is closed before
    // either return.
    const LONG query = RegQueryValueExA(handle, "Path", nullptr, nullptr, path, &size);
    RegCloseKey(handle);
    if (query != ERROR_SUCCESS) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"RegQueryValueEx failed");
      return false;
    }
    return true;
  });
}

// No size comes with the buffer, so caller and library must agree on its length: one path of
// kPathChars wide characters. After a failure it still holds what it held before.
PREPSETUP_API bool PrepSetupGetAvInstallationPath(WCHAR* folder) {
  return Guarded([&] { return WriteFolder(kScannerKey, folder, L"VZ Path is :"); });
}

PREPSETUP_API bool PrepSetupGetAcInstallationPath(WCHAR* folder) {
  return Guarded([&] {
    WCHAR key[kPathChars] = {};
    if (!GetRegAppPathByVersionW(kConsoleKeyBaseW, key, kPathChars)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegAppPathByVersion failed.");
      return false;
    }
    return WriteFolder(key, folder, L"UM Path is :");
  });
}

PREPSETUP_API bool PrepSetupGetUmInstallationPath(WCHAR* folder) {
  return Guarded([&] {
    WCHAR key[kPathChars] = {};
    if (!GetRegAppPathByVersionW(kUmKeyBase, key, kPathChars)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegAppPathByVersion failed.");
      return false;
    }
    return WriteFolder(key, folder, L"UM Path is :");
  });
}

// The key depends on the agent's version, so if that cannot be read there is no entry to look up
// and the call fails before it touches the buffer.
PREPSETUP_API bool PrepSetupGetUmStdAloneInstallationPath(WCHAR* folder) {
  return Guarded([&] {
    std::wstring key;
    if (!StandAloneUmKey(&key)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetProductVersion failed");
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"RegPath (%s)", key.c_str());
    return WriteFolder(key.c_str(), folder, L"UM Path is :");
  });
}

PREPSETUP_API bool PrepSetupGetCorvaneInstallationPath(WCHAR* folder, DWORD bytes) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (folder == nullptr || bytes == 0) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL parameters found...FAILED.");
      return false;
    }
    // Unlike the other folder exports, this one is told its buffer's size, and in bytes. An odd
    // byte is dropped, so 7 bytes give 3 characters where WCHAR takes two bytes; a size too small
    // for one character fails here, before `chars` - 1 could wrap around.
    const DWORD chars = bytes / sizeof(WCHAR);
    if (chars == 0) return false;
    // From here on the buffer has been changed even if the read fails; the caller then finds no
    // text from before the call.
    std::wmemset(folder, L'\0', chars);
    const LONG err = GetRegValueExW(HKEY_LOCAL_MACHINE, kCorvaneKey, L"Path", reinterpret_cast<BYTE*>(folder),
                                    chars * sizeof(WCHAR));
    if (err != ERROR_SUCCESS) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExW Failed (Err -> %ld)", static_cast<long>(err));
      return false;
    }
    // The value must end inside the caller's buffer.
    folder[chars - 1] = L'\0';
    const size_t length = std::wcslen(folder);
    // "C:\Corvane" has 10 characters: a buffer of 12 takes the backslash and the terminator, one
    // of 11 returns the folder without it. An empty value stays empty and still counts as success.
    if (length > 0 && folder[length - 1] != L'\\' && length + 1 < chars) {
      folder[length] = L'\\';
      folder[length + 1] = L'\0';
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Exit.");
    return true;
  });
}
