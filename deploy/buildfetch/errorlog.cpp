/*
 * Records installation progress and errors for the agent and supplies the folder and resource
 * helpers this needs. WriteErrorLog builds a text from a time stamp and the activity table and
 * hands it to WriteInstallationInfo, which appends it to InstAct.lst as one fixed-size record.
 * WriteErrorLogInJson takes another path: a number found in the detail table becomes a small JSON
 * text that replaces INSTSTS.JSON. Both files lie in the agent folder read from the registry,
 * while the product information and the resource DLL come from the program folder. CleanUp removes
 * two helper files after a download.
 */
#include "deploy/buildfetch/errorlog.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/datetime.h"
#include "deploy/buildfetch/helpers.h"
#include "platform/base/files.h"
#include "platform/base/lowio.h"
#include "platform/base/resources.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"

namespace buildfetch {
namespace {

constexpr const WCHAR* kAgentAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\AGENTSVC.EXE";
constexpr int kTextChars = 260;

// The product information file: two name blocks of 512 bytes at 350 and 862, each byte rotated
// right by three bits by the product that writes it.
constexpr size_t kProductInfoBytes = 1374;
// The layout must add up: 350 + 512 = 862 starts the second block, and 862 + 512 = 1374 is the
// number of bytes read.
constexpr size_t kCompanyOffset = 350;
constexpr size_t kProductOffset = 862;
constexpr size_t kNameBlockBytes = 512;
constexpr int kNameRotation = 3;

// A numbered progress or failure message; text is the built-in wording used when the resource
// string stringId cannot be loaded.
struct Activity {
  WORD number;
  UINT stringId;
  const WCHAR* text;
};
// ActivityText fills in the product name for 10 to 17 only, so an entry with "%s" has to lie in
// that range. Numbers 128 and 129 share one string.
constexpr Activity kActivities[] = {
    {10, 4001, L"Downloading %s Build.\r\n"},
    {11, 4002, L"Downloading %s Build Successful.\r\n"},
    {12, 4003, L"Downloading %s Build failed.\r\n"},
    {13, 4004, L"Installation path not found.\r\n"},
    {14, 4005, L"Calling %s Installation.\r\n"},
    {15, 4006, L"%s Installation Result not found.\r\n"},
    {16, 4007, L"%s Installation Successful.\r\n"},
    {17, 4008, L"%s Installation Failed.\r\n"},
    {18, 4009, L"UnInstalling Previous version.\r\n"},
    {19, 4010, L"UnInstallation call successful.\r\n"},
    {20, 4011, L"UnInstalling Previous version failed.\r\n"},
    {21, 4012, L"Calling VZClean.\r\n"},
    {22, 4013, L"VZClean not found.\r\n"},
    {23, 4014, L"Reboot Required.\r\n"},
    {24, 4015, L"Disk space not avalible.\r\n"},
    {27, 4020, L"Reboot required. Self Protection is running.\r\n"},
    {28, 4021, L"Setup file is corrupt.\r\n"},
    {29, 3155, L"Network connectivity error.\r\n"},
    {30, 3156, L"Internal network error.\r\n"},
    {31, 3157, L"Server file not found.\r\n"},
    {32, 3158, L"Server is down.\r\n"},
    {33, 111, L"Restarting automatically.\r\n"},
    {127, 4016, L"Unable to retrieve temp folder path.\r\n"},
    {128, 4017, L"Unable to create temp folder with unique name.\r\n"},
    {129, 4017, L"Unable to create temp folder with unique name.\r\n"},
    {130, 4018, L"Unable to extract to temp folder / Insufficient disk space.\r\n"},
    {131, 4019, L"Installation data file is corrupt.\r\n"},
};

struct Detail {
  DWORD number;
  const char* key;
};
constexpr Detail kDetails[] = {
    {502, "avisdtl12"},  {500, "avisdtl202"}, {503, "avisdtl202"}, {504, "avisdtl202"}, {505, "avisdtl202"},
    {531, "avisdtl202"}, {551, "avisdtl202"}, {552, "avisdtl202"}, {558, "avisdtl202"}, {507, "avisdtl9"},
    {525, "avisdtl200"}, {561, "avisdtl201"}, {24, "avisdtl23"},   {125, "avisdtl23"},  {130, "avisdtl23"},
    {127, "avisdtl13"},  {128, "avisdtl13"},  {117, "avisdtl9"},   {131, "avisdtl9"},
};

// An empty folder stays empty and fails, because a lone backslash would name the root of the
// current drive.
bool WithBackslash(std::wstring& folder) {
  if (folder.empty()) return false;
  if (folder.back() != L'\\') folder.push_back(L'\\');
  return true;
}

// Copies all or nothing: the text needs its terminator too, so 259 characters fit a buffer of 260
// and 260 do not. Nothing is written on refusal.
bool CopyOut(const std::wstring& text, WCHAR* out, DWORD chars) {
  if (out == nullptr || chars == 0 || text.size() + 1 > chars) return false;
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool AppPathFolder(const WCHAR* key, WCHAR* folder, DWORD chars) {
  if (folder == nullptr || chars == 0) return false;
  WCHAR value[512] = {};
  // One character is held back so that the zeroed array still ends the string, since registry text
  // need not carry its own terminator. A value larger than this makes the query fail.
  DWORD bytes = sizeof(value) - sizeof(WCHAR);
  HKEY handle = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle);
  if (status != ERROR_SUCCESS) {
    BF_LOG(kLogError, L"RegOpenKeyEx failed - errorcode(%d).", status);
    return false;
  }
  DWORD type = 0;
  status = RegQueryValueExW(handle, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    BF_LOG(kLogError, L"RegQueryValueEx failed - errorcode(%d).", status);
    return false;
  }
  std::wstring path(value);
  return WithBackslash(path) && CopyOut(path, folder, chars);
}

// The stamp that opens each record: the locale's date and time texts, else the fixed form.
std::wstring Stamp(const SYSTEMTIME& now) {
  WCHAR date[kTextChars] = {};
  WCHAR time[kTextChars] = {};
  if (FormatDate(&now, date, kTextChars, nullptr) && FormatTime(&now, time, kTextChars, nullptr)) {
    return std::wstring(date) + L"[" + time + L"]";
  }
  BF_LOG(kLogWarn, L"timing functions failed.");
  WCHAR fallback[64] = {};
  std::swprintf(fallback, 64, L"%02d %02d %d [%02d:%02d:%02d] ", now.wDay, now.wMonth, now.wYear, now.wHour,
                now.wMinute, now.wSecond);
  return fallback;
}

// The record's text in 400 zero-filled bytes, cut to 199 characters.
std::string Record(const WCHAR* text) {
  std::wstring cut(text);
  // 199 characters take 398 bytes in UTF-16, which leaves two zero bytes to end the text in a
  // 400-byte record.
  if (cut.size() > kActivityRecordChars) cut.resize(kActivityRecordChars);
  std::string bytes;
  // A failed conversion still yields a full record of zeros, which keeps later records at
  // multiples of 400: the third starts at byte 800.
  if (!ConvertWideToUTF16LE(cut, bytes)) bytes.clear();
  bytes.resize(kActivityRecordBytes, '\0');
  return bytes;
}

// Holds a pointer, not a copy: the string has to outlive the RewriteFileW call that gets this
// context.
struct ReplaceContext {
  const std::string* text;
};

DWORD ReplaceWith(const BYTE*, SIZE_T, const BYTE** replacement, SIZE_T* replacementBytes, void* context) {
  const std::string* text = static_cast<ReplaceContext*>(context)->text;
  *replacement = reinterpret_cast<const BYTE*>(text->data());
  *replacementBytes = text->size();
  return REWRITE_FILE_REPLACE;
}

}  // namespace

// A null module asks for the path of the running program. In "C:\App\x.exe" the last backslash is
// at 6, so the first seven characters, "C:\App\", are returned and callers can append a file name
// directly.
bool GetModulePath(WCHAR* folder, DWORD chars) {
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A return of MAX_PATH means the path was cut off, and a cut path could give a wrong folder.
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring text(path, n);
  const size_t slash = text.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  return CopyOut(text.substr(0, slash + 1), folder, chars);
}

std::wstring ModuleFolder() {
  WCHAR folder[MAX_PATH] = {};
  return GetModulePath(folder, MAX_PATH) ? std::wstring(folder) : std::wstring();
}

std::wstring FolderWithSlash(const WCHAR* folder) {
  std::wstring text(folder != nullptr ? folder : L"");
  if (!text.empty() && text.back() != L'\\') text += L'\\';
  return text;
}

bool GetVZClientAgentPath(WCHAR* folder, DWORD chars) { return AppPathFolder(kAgentAppPath, folder, chars); }

bool GetVZPath(WCHAR* folder, DWORD chars) { return AppPathFolder(kProductAppPath, folder, chars); }

// On success the caller owns the module and releases it with FreeResourceDll. The load flag makes
// Windows look for the DLL's own dependencies in the DLL's folder, which calls for a full path.
bool InitResourceDll(const WCHAR* folder, HMODULE* module) {
  if (folder == nullptr || module == nullptr) return false;
  std::wstring path(folder);
  if (!WithBackslash(path)) return false;
  path += L"agentres.dll";
  *module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return *module != nullptr;
}

bool GetStringFromTable(HMODULE module, UINT id, WCHAR* text, int chars) {
  // LoadStringW treats a size of 0 as a request for a pointer to the resource itself, so that size
  // must not get through.
  if (module == nullptr || text == nullptr || chars <= 0) return false;
  text[0] = L'\0';
  return LoadStringW(module, id, text, chars) > 0;
}

void FreeResourceDll(HMODULE module) {
  if (module != nullptr) FreeLibrary(module);
}

// The names are set to defaults before the file is touched, so a false result for a path or read
// problem still leaves usable names, and WriteErrorLogIn carries on with them. Only a null output
// pointer returns without setting either.
bool ReadProductInfo(const WCHAR* path, std::wstring* company, std::wstring* product) {
  if (company == nullptr || product == nullptr) {
    BF_LOG(kLogError, L"NULL parameter found.");
    return false;
  }
  *company = kDefaultCompany;
  *product = kDefaultProduct;
  if (path == nullptr) {
    BF_LOG(kLogError, L"NULL parameter found.");
    return false;
  }
  FILE* file = _wfopen(path, L"rb");
  if (file == nullptr) {
    BF_LOG(kLogError, L"_wopen failed.");
    return false;
  }
  std::string bytes(kProductInfoBytes, '\0');
  const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // The second block runs to the last byte, so a shorter file is refused whole and both names keep
  // their defaults.
  if (read != bytes.size()) {
    BF_LOG(kLogError, L"_read 4 failed.");
    return false;
  }
  auto name = [&](size_t offset, std::wstring* out) {
    std::string text;
    // The text ends at its first zero byte and holds at most 511 characters: a block without a
    // zero still ends inside it.
    for (size_t i = 0; i + 1 < kNameBlockBytes; ++i) {
      const auto b = static_cast<unsigned char>(bytes[offset + i]);
      const auto c = static_cast<char>(static_cast<unsigned char>((b >> kNameRotation) | (b << (8 - kNameRotation))));
      if (c == '\0') break;
      text += c;
    }
    std::wstring wide;
    // An empty or unconvertible block leaves that name's default in place, independently of the
    // other name.
    if (!text.empty() && ConvertUTF8ToWideString(text, wide)) *out = wide;
  };
  name(kCompanyOffset, company);
  name(kProductOffset, product);
  return true;
}

std::wstring ActivityText(HMODULE resources, WORD number, const std::wstring& product) {
  for (const Activity& a : kActivities) {
    if (a.number != number) continue;
    WCHAR loaded[kTextChars] = {};
    std::wstring text = GetStringFromTable(resources, a.stringId, loaded, kTextChars) ? loaded : a.text;
    // The text is not a format: only its first "%s" takes the product name, any other "%" stays.
    if (number >= 10 && number <= 17) {
      const size_t at = text.find(L"%s");
      if (at != std::wstring::npos) text.replace(at, 2, product);
    }
    return text;
  }
  // An unknown number gives no text, and the record then holds the stamp alone.
  return {};
}

bool WriteErrorLog(WORD number) {
  WCHAR folder[MAX_PATH] = {};
  if (!GetModulePath(folder, MAX_PATH)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  return WriteErrorLogIn(folder, number);
}

bool WriteErrorLogIn(const WCHAR* programFolder, WORD number) {
  std::wstring folder(programFolder ? programFolder : L"");
  if (!WithBackslash(folder)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  SetLocaleResourceFolder(folder.c_str());
  std::wstring text = Stamp(now);
  std::wstring company, product;
  if (!ReadProductInfo((folder + L"scanchk.dat").c_str(), &company, &product)) {
    BF_LOG(kLogWarn, L"ReadProductInfo failed.");
  }
  HMODULE resources = nullptr;
  if (InitResourceDll(folder.c_str(), &resources)) {
    text += ActivityText(resources, number, product);
    FreeResourceDll(resources);
  }
  WriteInstallationInfo(number, text.c_str());
  return true;
}

bool WriteInstallationInfo(WORD number, const WCHAR* text) {
  if (text == nullptr) return false;
  WCHAR folder[MAX_PATH] = {};
  if (!GetVZClientAgentPath(folder, MAX_PATH)) {
    BF_LOG(kLogError, L"GetVZClientAgentPath failed.");
    return false;
  }
  const std::wstring path = std::wstring(folder) + L"InstAct.lst";
  BF_LOG(kLogInfo, L"Write [ErrNo - %d, ErrMsg - %s] to file (%s)", number, text, path.c_str());
  int fd = -1;
  // Binary mode is needed because a line feed byte would otherwise grow into two and break the
  // 400-byte size. Append mode puts the write at the current end of the file, also when another
  // process has it open, which _SH_DENYNO permits.
  if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    BF_LOG(kLogError, L"_topen failed (Err -> %d)", errno);
    return false;
  }
  const std::string record = Record(text);
  const int written = _write(fd, record.data(), static_cast<unsigned int>(record.size()));
  _close(fd);
  if (written != static_cast<int>(record.size())) {
    BF_LOG(kLogError, L"write failed (Err -> %d)", errno);
    return false;
  }
  return true;
}

// For example, 525 finds "avisdtl200" and gives app 1, that key as dtl, 525 as ecd and "avishr1"
// as hr. The result is empty for a number outside kDetails or when no JSON text comes back.
std::string InstallErrorDetail(DWORD number) {
  const char* key = nullptr;
  for (const Detail& d : kDetails) {
    if (d.number == number) key = d.key;
  }
  if (key == nullptr) return {};
  SYSTEMTIME utc = {};
  GetSystemTime(&utc);
  CJsonHelper json;
  json.SetInt("app", 1);
  // The UTC fields read as local standard time: the form the agent and the installer share.
  json.SetTime("dt", utc);
  json.SetString("dtl", key);
  json.SetUInt("ecd", number);
  json.SetString("hr", number == 502 ? "avishr2" : "avishr1");
  char* text = json.GetText();
  if (text == nullptr) return {};
  // The text is copied first because the helper's buffer has to be handed back through FreeText.
  std::string out(text);
  CJsonHelper::FreeText(text);
  return out;
}

bool WriteErrorLogInJson(DWORD number) {
  BF_LOG(kLogInfo, L"Error found : %d", number);
  const std::string detail = InstallErrorDetail(number);
  // Nothing is written for a number without a detail entry, so INSTSTS.JSON keeps what it held.
  if (detail.empty()) return false;
  BF_LOG(kLogInfo, L"Json data : %S", detail.c_str());
  if (!WriteInstallationInfoInInststs(detail.c_str())) {
    BF_LOG(kLogError, L"WriteInstallationInfoInInststs failed");
    return false;
  }
  return true;
}

bool WriteInstallationInfoInInststs(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    BF_LOG(kLogError, L"empty string");
    return false;
  }
  WCHAR folder[MAX_PATH] = {};
  if (!GetVZClientAgentPath(folder, MAX_PATH)) {
    BF_LOG(kLogError, L"GetClientAgentRootDir failed");
    return false;
  }
  const std::wstring path = std::wstring(folder) + L"INSTSTS.JSON";
  if (path.size() >= MAX_PATH) {
    BF_LOG(kLogError, L"StringCchCat failed");
    return false;
  }
  // Replaced whole through a temporary file: the agent may read it at any moment.
  const std::string bytes(text);
  ReplaceContext context{&bytes};
  if (!RewriteFileW(path.c_str(), 0, 0, ReplaceWith, &context, nullptr)) {
    BF_LOG(kLogError, L"_topen failed");
    return false;
  }
  return true;
}

// An unknown folder is passed on as null rather than ending here, so CleanUpIn can still take its
// not-downloaded exit first.
void CleanUp(const WCHAR* buildName, bool downloadedNow) {
  WCHAR folder[MAX_PATH] = {};
  const bool known = GetModulePath(folder, MAX_PATH);
  CleanUpIn(known ? folder : nullptr, buildName, downloadedNow);
}

void CleanUpIn(const WCHAR* programFolder, const WCHAR* buildName, bool downloadedNow) {
  // Tested before the folder is, because files that did not come from this download must stay on
  // disk.
  if (!downloadedNow) {
    BF_LOG(kLogWarn, L"Files are NOT downloaded from server. DONT Delete it");
    BF_LOG(kLogInfo, L"end.");
    return;
  }
  BF_LOG(kLogInfo, L"Files are downloaded from server. Delete it");
  std::wstring folder(programFolder ? programFolder : L"");
  if (!WithBackslash(folder)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return;
  }
  for (const WCHAR* name : {L"clagnt.ini", L"clean.exe"}) {
    const std::wstring path = folder + name;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
  }
  if (buildName == nullptr) BF_LOG(kLogWarn, L"BuildName is not provided.");
  BF_LOG(kLogInfo, L"end.");
}

}  // namespace buildfetch
