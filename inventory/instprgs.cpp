// The installed programs of the machine and of each user, from the Uninstall keys and the Windows
// Installer's product keys.
#include <cwctype>
#include <ctime>
#include <string>

#include "agent/core/osversion.h"
#include "agent/core/textconv.h"
#include "inventory/collectors.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "inventory/regkey.h"
#include "inventory/wmidata.h"

namespace inventory {
namespace {

// Builds one list of installed programs from several registry places, then lets Office licence
// data from WMI be applied to it. GetInstalledProgramList walks the machine's Uninstall key, in
// one or two registry views, and then the hives under HKEY_USERS, where it reads the user's
// Uninstall key followed by the user's Windows Installer products. The passes append to the same
// ProgramList and skip a name already in it, so the order of the passes decides whose version,
// publisher and date are kept. Entries that cannot be read are mostly logged or passed over, and
// the walk goes on.
constexpr size_t kTextChars = 260;  // 520 bytes of UTF-16
constexpr size_t kDateChars = 20;   // 40 bytes of UTF-16
constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* kMachineProducts = L"Software\\Classes\\Installer\\Products";
constexpr const wchar_t* kUserProducts = L"Software\\Microsoft\\Installer\\Products";
constexpr const wchar_t* kUserData = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData";

// A failed read of any kind gives false, so callers treat a value that is too long for `chars`
// like one that is missing.
bool ReadText(HKEY key, const wchar_t* name, std::wstring& text, size_t chars = kTextChars) {
  return ReadRegText(key, name, chars, text) == ERROR_SUCCESS;
}

bool EnumSubkey(HKEY key, DWORD index, std::wstring& name, LSTATUS* rc) {
  wchar_t buffer[kTextChars + 1] = {};
  // RegEnumKeyExW overwrites this with the length of the name it returns, so it has to start at
  // the full size on each call.
  DWORD chars = kTextChars;
  *rc = RegEnumKeyExW(key, index, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
  // *rc tells the caller why the walk ended; ERROR_NO_MORE_ITEMS is the normal end, anything else
  // a real failure.
  if (*rc != ERROR_SUCCESS) return false;
  name.assign(buffer);
  return true;
}

// Within the 260-character paths the collector builds.
bool JoinPath(const std::wstring& a, const std::wstring& b, const wchar_t* c, std::wstring& path) {
  path = a + L"\\" + b;
  if (c != nullptr) path += std::wstring(L"\\") + c;
  // The path is filled even when it is too long, so callers must test the result before they use
  // it.
  return path.size() < kTextChars;
}

bool IsUpdateName(const std::wstring& name) {
  // "KB" and seven digits make 9 characters. "KB1234567" and "KB1234567_v2" pass, since what
  // follows is not looked at; "KB123456" is too short, and a lower-case "kb" does not match.
  if (name.size() < 9 || name.compare(0, 2, L"KB") != 0) return false;
  for (size_t i = 2; i < 9; ++i)
    if (!std::iswdigit(name[i])) return false;
  return true;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  const std::wstring other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(other[i])) return false;
  return true;
}

bool IsUpdateRelease(const std::wstring& name, const std::wstring& releaseType) {
  return IsUpdateName(name) || EqualsNoCase(releaseType, L"Security Update") ||
         EqualsNoCase(releaseType, L"Update Rollup") || EqualsNoCase(releaseType, L"Hotfix");
}

// UninstallString may be longer than the text buffer: it is then read at its own size.
bool HasUninstallString(HKEY key) {
  std::wstring text;
  const LSTATUS rc = ReadRegText(key, L"UninstallString", kTextChars, text);
  // The text itself is dropped; only the value's presence matters to the caller.
  if (rc == ERROR_SUCCESS) return true;
  if (rc != ERROR_MORE_DATA) return false;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, L"UninstallString", nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return false;
  // The size is in bytes, the buffer in characters, with two spare for a terminator: a value of
  // 600 bytes is read with 600 / 2 + 2 = 302 characters.
  return ReadRegText(key, L"UninstallString", bytes / sizeof(wchar_t) + 2, text) == ERROR_SUCCESS;
}

// Version, publisher, date and size of a program key; false when the publisher does not convert.
bool ReadDetails(HKEY key, const char* fn, ProgramEntry* entry) {
  std::wstring text;
  if (ReadText(key, L"DisplayVersion", text)) SetProgramVersion(text.c_str(), entry);
  // A missing publisher is no failure and leaves the field as it was; only text that cannot be
  // converted rejects the whole entry.
  if (ReadText(key, L"Publisher", text) && !ConvertWideCharToUTF8(text.c_str(), entry->Publisher)) {
    INV_LOG(LOG_LEVEL_ERROR, fn, L"ConvertWideCharToUTF8() failed...!!!!");
    return false;
  }
  if (ReadText(key, L"InstallDate", text, kDateChars)) SetProgramInstallDate(text.c_str(), entry);
  DWORD size = 0;
  if (ReadRegDword(key, L"Size", &size) && size != 0) entry->ProgramSize = size;
  return true;
}

// The name of an Uninstall entry: the Windows Installer product's ProductName, else DisplayName of
// an entry that can be uninstalled. False passes the entry over.
bool ProgramName(HKEY entryKey, const std::wstring& subkey, HKEY installerProducts, std::wstring& name) {
  constexpr const char* kFn = "GetUninstallKeyPrograms()";
  DWORD windowsInstaller = 0;
  // For a Windows Installer product the subkey is its product code in braces, while the Products
  // key names the same product in packed form, hence the conversion before the lookup.
  if (ReadRegDword(entryKey, L"WindowsInstaller", &windowsInstaller) && windowsInstaller == 1) {
    wchar_t packed[kTextChars] = {};
    uint32_t error = 0;
    if (!GetSubkeyNameFromGuid(subkey.c_str(), packed, kTextChars, &error)) return false;
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Guid : %s, MSI key : %s", subkey.c_str(), packed);
    RegKey product;
    const LSTATUS rc = product.Open(installerProducts, packed, KEY_READ);
    if (rc != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyExW() failed...(Error : %lu)", static_cast<unsigned long>(rc));
      return false;
    }
    const LSTATUS read = ReadRegText(product.get(), L"ProductName", kTextChars, name);
    if (read != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegQueryValueExW() failed...(Error : %lu)", static_cast<unsigned long>(read));
      return false;
    }
    return true;
  }
  // Both values are required here: an entry with a DisplayName but no UninstallString is not
  // listed.
  return HasUninstallString(entryKey) && ReadText(entryKey, L"DisplayName", name);
}

void UninstallEntry(HKEY uninstall, const std::wstring& subkey, REGSAM access, HKEY installerProducts,
                    ProgramList* programs) {
  constexpr const char* kFn = "GetUninstallKeyPrograms()";
  RegKey key;
  const LSTATUS rc = key.Open(uninstall, subkey.c_str(), access);
  if (rc != ERROR_SUCCESS) {
    INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyEx() was failed for '%s'..( Error code : %ld )", subkey.c_str(),
            static_cast<long>(rc));
    return;
  }
  ProgramEntry entry;
  DWORD systemComponent = 0;
  // A value of 1 marks an entry that Windows keeps out of its own list of programs.
  if (ReadRegDword(key.get(), L"SystemComponent", &systemComponent) && systemComponent == 1) return;
  std::wstring text;
  if (ReadText(key.get(), L"ReleaseType", text) && IsUpdateRelease(subkey, text)) return;
  // The value's presence is enough: it marks an entry, such as a patch, that belongs under another
  // program.
  if (ReadText(key.get(), L"ParentDisplayName", text)) return;
  std::wstring name;
  if (!ProgramName(key.get(), subkey, installerProducts, name)) return;
  // The check uses the converted name because the list holds UTF-8. It comes before ReadDetails,
  // so a duplicate costs no further registry reads and the first entry keeps its data.
  if (!ConvertWideCharToUTF8(name.c_str(), entry.Name) || IsApplicationPresent(entry.Name, *programs)) return;
  if (!ReadDetails(key.get(), kFn, &entry)) return;
  programs->push_back(std::move(entry));
}

// The product's details under one SID of UserData; true when this SID settled the product (listed,
// already present or a system component).
bool UserDataProduct(const std::wstring& sidProducts, const std::wstring& packed, HKEY userProducts,
                     ProgramList* programs) {
  constexpr const char* kFn = "GetUserInstallerKeyPrograms()";
  RegKey products;
  LSTATUS rc = products.Open(HKEY_LOCAL_MACHINE, sidProducts.c_str(), KEY_READ);
  if (rc != ERROR_SUCCESS) {
    INV_LOG(LOG_LEVEL_WARN, kFn, L"Call to RegOpenKeyEx() was failed for '%s' key...(Error code : %lu)",
            sidProducts.c_str(), static_cast<unsigned long>(rc));
    return false;
  }
  std::wstring code;
  for (DWORD i = 0; EnumSubkey(products.get(), i, code, &rc); ++i) {
    // Registry key names ignore case, so the two spellings of the packed code may differ in case
    // only.
    if (!EqualsNoCase(code, packed.c_str())) continue;
    std::wstring path;
    // Gives "<UserData>\<sid>\Products\<code>\InstallProperties", opened from HKEY_LOCAL_MACHINE
    // because sidProducts already starts at that root.
    if (!JoinPath(sidProducts, code, L"InstallProperties", path)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchPrintfW() was failed...(Error code : %lu)", 0ul);
      return false;
    }
    RegKey properties;
    rc = properties.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
    if (rc != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyExW() failed...(Error code : %lu)", static_cast<unsigned long>(rc));
      return false;
    }
    DWORD systemComponent = 0;
    if (ReadRegDword(properties.get(), L"SystemComponent", &systemComponent) && systemComponent == 1) return false;
    RegKey product;
    // The name comes from the user's own product key, while the version, publisher, date and size
    // come from InstallProperties.
    rc = product.Open(userProducts, packed.c_str(), KEY_READ);
    if (rc != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyExW() failed for '%s' key...(Error code : %lu)", packed.c_str(),
              static_cast<unsigned long>(rc));
      return false;
    }
    std::wstring wideName;
    if (!ReadText(product.get(), L"ProductName", wideName)) return false;
    ProgramEntry entry;
    if (!ConvertWideCharToUTF8(wideName.c_str(), entry.Name)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8() failed...!!!!");
      return false;
    }
    // True stops the caller's search through further SIDs, although nothing is added here.
    if (IsApplicationPresent(entry.Name, *programs)) return true;
    if (ReadDetails(properties.get(), kFn, &entry)) programs->push_back(std::move(entry));
    // Also reached when ReadDetails fails: the product is then left out, and no other SID is tried
    // for it.
    return true;
  }
  return false;
}

// Stops early at a character that is not a digit and gives 0 when there is none at `from`. The
// caller makes sure that the text reaches from + count.
int DigitsAt(const wchar_t* text, size_t from, size_t count) {
  int value = 0;
  for (size_t i = from; i < from + count && std::iswdigit(text[i]); ++i) value = value * 10 + (text[i] - L'0');
  return value;
}

}  // namespace

// Compares whole names exactly, case included, so "App" and "app" are two programs. The scan is
// linear and runs for each candidate entry.
bool IsApplicationPresent(const std::string& name, const ProgramList& programs) {
  constexpr const char* kFn = "IsApplicationPresent()";
  if (programs.empty()) {
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Applist is empty. So exiting.");
    return false;
  }
  for (const ProgramEntry& p : programs) {
    if (p.Name == name) {
      INV_LOGA(LOG_LEVEL_DEBUG, kFn, "%s already present. Exit", name.c_str());
      return true;
    }
  }
  return false;
}

void SetProgramVersion(const wchar_t* version, ProgramEntry* entry) {
  // The parts fill these in order: "10.0.19041.5" gives 10, 0, 19041 and 5. A fifth part is
  // ignored, and fields without a part keep the value they had.
  int32_t* fields[] = {&entry->Version1, &entry->Version2, &entry->Version3, &entry->Version4};
  const wchar_t* p = version;
  for (int32_t* field : fields) {
    while (*p == L'.') ++p;
    // Ends the loop when the text runs out, so "3.1" touches Version1 and Version2 only.
    if (*p == L'\0') break;
    // Digits up to the first other character; none gives 0. Kept within the field's range.
    int64_t value = 0;
    // Digits are still consumed once the value has passed INT32_MAX, but no longer added. The
    // largest value reached is 2147483647 * 10 + 9, which fits easily in 64 bits, so a long run of
    // digits cannot overflow.
    for (; std::iswdigit(*p); ++p)
      if (value <= INT32_MAX) value = value * 10 + (*p - L'0');
    *field = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    while (*p != L'\0' && *p != L'.') ++p;
  }
}

void SetProgramInstallDate(const wchar_t* date, ProgramEntry* entry) {
  // The day is read by position: a shorter text is no date.
  if (std::wcslen(date) < 8) return;
  std::tm local = {};
  // tm counts years from 1900 and months from 0: "20240315" becomes 124, 2 and day 15.
  local.tm_year = DigitsAt(date, 0, 4) - 1900;
  local.tm_mon = DigitsAt(date, 4, 2) - 1;
  local.tm_mday = DigitsAt(date, 6, 2);
  // Half past twelve local time lies far enough from midnight that a daylight saving shift of an
  // hour cannot move the date to a neighbouring day.
  local.tm_hour = 12;
  local.tm_min = 30;
  // -1 makes mktime work out for itself whether daylight saving applies on that day.
  local.tm_isdst = -1;
  // The 64-bit conversion of the system knows no time before 1970: such a date does not convert.
  const time_t seconds = std::mktime(&local);
  if (seconds < 0) return;
  // The field holds milliseconds since 1970 in UTC; the cast comes first so that the product is
  // computed in 64 bits.
  entry->InstalledDate = static_cast<int64_t>(seconds) * 1000;
}

// Turns a product code into the packed name used under the Installer keys:
// "{12345678-ABCD-EF01-2345-6789ABCDEF01}" becomes "87654321DCBA10FE32547698BADCFE10". A missing
// brace returns false with *error still 0, whereas a text of the wrong length or a buffer that is
// too small sets kErrGeneral. The digits are moved as they are, without a test that they are
// hexadecimal.
bool GetSubkeyNameFromGuid(const wchar_t* guid, wchar_t* packed, uint32_t packedChars, uint32_t* error) {
  constexpr const char* kFn = "GetSubkeyNameFromGuid()";
  if (guid == nullptr || packed == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Invalid parameter recieved.");
    return false;
  }
  *error = 0;
  std::wstring text(guid);
  if (text.size() >= kTextChars) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW() failed...(Error : %lu)", 0x7Aul);
    return false;
  }
  const size_t close = text.rfind(L'}');
  if (close == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"'}' not found in GUID key.");
    return false;
  }
  // Cuts the closing brace and whatever follows it, so that only the part after '{' is left to
  // collect.
  text.resize(close);
  const size_t open = text.find(L'{');
  if (open == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"'{' not found in GUID key.");
    return false;
  }
  std::wstring digits;
  for (wchar_t c : text.substr(open + 1))
    if (c != L'-') digits += c;
  // The groups are taken by position: a shorter text is no product code.
  if (digits.size() < 32) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCatN() failed...(Error : %lu)", 0x7Aul);
    return false;
  }
  std::wstring out;
  // The first three groups reversed, the last two with each pair swapped.
  const size_t reversed[][2] = {{0, 8}, {8, 4}, {12, 4}};
  for (const auto& g : reversed)
    for (size_t k = g[1]; k-- > 0;) out += digits[g[0] + k];
  // The last 16 digits are taken two at a time: "2345" becomes "3254".
  for (size_t i = 16; i < 32; i += 2) {
    out += digits[i + 1];
    out += digits[i];
  }
  // The result is 32 characters long, so the caller's buffer needs at least 33 to hold the
  // terminator as well.
  if (out.size() >= packedChars) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW() failed...(Error : %lu)", 0x7Aul);
    return false;
  }
  // The check above guarantees a terminator; wcsncpy also fills the rest of the buffer with zeros.
  std::wcsncpy(packed, out.c_str(), packedChars);
  return true;
}

// Adds the programs of one open Uninstall key. An entry that is passed over does not end the walk,
// and false comes back for null arguments only. `subkeyAccess` has to name the same registry view
// as the one `uninstall` was opened with, because the subkeys are opened with it.
bool GetUninstallKeyPrograms(HKEY uninstall, REGSAM subkeyAccess, HKEY installerProducts, ProgramList* programs,
                             uint32_t* error) {
  constexpr const char* kFn = "GetUninstallKeyPrograms()";
  if (programs == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_INFO, kFn, L"Invalid Parameter recieved.");
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entering into loop to enumerate installed application");
  LSTATUS rc = ERROR_SUCCESS;
  std::wstring subkey;
  for (DWORD i = 0; EnumSubkey(uninstall, i, subkey, &rc); ++i)
    UninstallEntry(uninstall, subkey, subkeyAccess, installerProducts, programs);
  // Written after each walk, a complete one included, where the code is ERROR_NO_MORE_ITEMS.
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegEnumKeyExW()...(Error code : %ld)", static_cast<long>(rc));
  return true;
}

// Adds the Windows Installer products of one user. The key gives just the packed codes and names,
// so each code is searched for under the SIDs of UserData until one of them settles it. Products
// that no SID settles are left out without an error.
bool GetUserInstallerKeyPrograms(HKEY userProducts, ProgramList* programs, uint32_t* error) {
  constexpr const char* kFn = "GetUserInstallerKeyPrograms()";
  if (programs == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter recieved.");
    return false;
  }
  const std::wstring userData(kUserData);
  LSTATUS rc = ERROR_SUCCESS;
  std::wstring packed;
  for (DWORD i = 0; EnumSubkey(userProducts, i, packed, &rc); ++i) {
    RegKey sids;
    const LSTATUS opened = sids.Open(HKEY_LOCAL_MACHINE, kUserData, KEY_READ);
    if (opened != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyExW() failed....(Error : %lu)", static_cast<unsigned long>(opened));
      continue;
    }
    LSTATUS sidRc = ERROR_SUCCESS;
    std::wstring sid;
    for (DWORD s = 0; EnumSubkey(sids.get(), s, sid, &sidRc); ++s) {
      // The system account's products are machine-wide ones, read from the Uninstall keys.
      if (EqualsNoCase(sid, L"S-1-5-18")) continue;
      std::wstring path;
      // Gives "<UserData>\<sid>\Products", the key whose subkeys UserDataProduct compares with the
      // packed code.
      if (!JoinPath(userData, sid, L"Products", path)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchPrintfW() failed....(Error : %lu)", 0x7Aul);
        continue;
      }
      // False means that this SID did not settle the product, so the next one is tried; breaking
      // here avoids needless reads under the remaining SIDs.
      if (UserDataProduct(path, packed, userProducts, programs)) break;
    }
  }
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegEnumKeyExW() failed....(Error : %lu)", static_cast<unsigned long>(rc));
  return true;
}

// Appends to the list the caller passes in, without clearing it. What was collected stays there
// when a later step returns false, so a false result can come with a partly filled list.
bool GetInstalledProgramList(ProgramList* programs, uint32_t* error) {
  constexpr const char* kFn = "GetInstalledProgramList()";
  if (programs == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter received.");
    return false;
  }
  *error = 0;
  const bool is64 = Is64BitOS();
  RegKey installerProducts;
  LSTATUS rc = installerProducts.Open(HKEY_LOCAL_MACHINE, kMachineProducts, KEY_READ);
  // Not fatal: entries that are not Windows Installer products take their names from the Uninstall
  // key alone.
  if (rc != ERROR_SUCCESS)
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegOpenKeyEx failed for '%s'...(Error : %ld)", kMachineProducts,
            static_cast<long>(rc));
  // The 32-bit view first: a program registered in both views keeps the 32-bit view's data.
  std::vector<REGSAM> views;
  if (is64) views.push_back(KEY_READ | KEY_WOW64_32KEY);
  views.push_back(KEY_READ);
  for (REGSAM access : views) {
    if (access & KEY_WOW64_32KEY) INV_LOG(LOG_LEVEL_DEBUG, kFn, L"##Looking into Wow6432Node hierarchy..!!!!##");
    RegKey uninstall;
    rc = uninstall.Open(HKEY_LOCAL_MACHINE, kUninstall, access);
    if (rc != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyEx failed Error : %ld", static_cast<long>(rc));
      // A view that cannot be opened is skipped, and the other view and the users are still read.
      continue;
    }
    GetUninstallKeyPrograms(uninstall.get(), access, installerProducts.get(), programs, error);
  }
  RegKey users;
  // With no subkey name this opens HKEY_USERS itself. Its subkeys are the hives loaded at the
  // moment, so users whose profile is not loaded do not appear.
  rc = users.Open(HKEY_USERS, nullptr, KEY_READ);
  if (rc != ERROR_SUCCESS) {
    INV_LOG(LOG_LEVEL_WARN, kFn, L"RegOpenKeyEx failed for 'HKEY_USERS'...(Error : %lu)",
            static_cast<unsigned long>(rc));
    *error = 0;
    return false;
  }
  std::wstring user;
  for (DWORD i = 0; EnumSubkey(users.get(), i, user, &rc); ++i) {
    std::wstring path;
    // The path is relative to HKEY_USERS: "<user>\SOFTWARE\...\Uninstall". Unlike a key that does
    // not open, a path that is too long ends the whole collection.
    if (!JoinPath(user, kUninstall, nullptr, path)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchPrintfW() failed...(Error : %lu)", 0x7Aul);
      *error = kErrGeneral;
      return false;
    }
    RegKey uninstall;
    LSTATUS opened = uninstall.Open(users.get(), path.c_str(), KEY_READ);
    if (opened != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegOpenKeyExW() failed for '%s'...(Error : %lu)", path.c_str(),
              static_cast<unsigned long>(opened));
      continue;
    }
    // The machine's product key is passed here too, so a Windows Installer entry in a user's
    // Uninstall key gets its name from there. The user's own products follow in the step below.
    GetUninstallKeyPrograms(uninstall.get(), KEY_READ, installerProducts.get(), programs, error);
    if (!JoinPath(user, kUserProducts, nullptr, path)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchPrintfW() failed...(Error : %lu)", 0x7Aul);
      *error = kErrGeneral;
      return false;
    }
    RegKey userProducts;
    opened = userProducts.Open(users.get(), path.c_str(), KEY_READ);
    if (opened != ERROR_SUCCESS) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"Call to RegOpenKeyEx() was failed for '%s' key...(Error code : %ld)",
              path.c_str(), static_cast<long>(opened));
      continue;
    }
    GetUserInstallerKeyPrograms(userProducts.get(), programs, error);
  }
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegEnumKeyExW() failed...(Error : %lu)", static_cast<unsigned long>(rc));
  return true;
}

// Fetches the Office licence data through WMI and hands it to ApplyOfficeLicences together with
// the program list. When the query fails, the list is left as it was.
bool GetMSLicenseInfo(ProgramList* programs, uint32_t* error) {
  constexpr const char* kFn = "GetMSLicenseInfo()";
  if (programs == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  CWmiData* wmi = CWmiData::getInstance();
  std::vector<OfficeProgram> office;
  if (!wmi->GetWmiMSPartialKeyInfo(&office, error)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetWmiMSPartialKeyInfo failed. Error : %lu", static_cast<unsigned long>(*error));
    // Each way out after getInstance releases the instance; a new early return has to do the same.
    CWmiData::releaseInstance();
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"GetWmiMSPartialKeyInfo MsOffice_Program_List size. : %u",
          static_cast<unsigned>(office.size()));
  ApplyOfficeLicences(office, programs);
  INV_LOG(LOG_LEVEL_INFO, kFn, L"Exit.");
  CWmiData::releaseInstance();
  return true;
}

}  // namespace inventory
