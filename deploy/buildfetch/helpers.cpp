/*
 * Gives the other flows small, mostly stateless building blocks: a JSON object builder, time
 * conversion, file checksum and append, version lookup with the names formed from it, registry
 * access and lock wrappers. The registry functions first pass their key path through RegistryPath,
 * and both value setters meet in SetValueInView, which differs only by registry view. Failures are
 * reported through the return value, and null arguments are refused or ignored rather than passed
 * on. JSON text from GetText belongs to the caller until it goes back through FreeText.
 */
#include "deploy/buildfetch/helpers.h"

// The fast writer's bytes are the status file's format: its deprecation does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "agent/core/crc32.h"
#include "agent/core/textconv.h"
#include "deploy/buildfetch/msiconf.h"
#include "platform/base/files.h"
#include "platform/base/lowio.h"

namespace buildfetch {

// A null value is ignored and leaves an earlier member of that name as it was; it does not write a
// JSON null.
void CJsonHelper::SetString(const char* name, const char* value) {
  if (name != nullptr && value != nullptr) value_[name] = value;
}

// Text that cannot be converted to UTF-8 is dropped without a sign to the caller, and the old
// member stays.
void CJsonHelper::SetWideString(const char* name, const WCHAR* value) {
  std::string utf8;
  if (name != nullptr && value != nullptr && ConvertWideCharToUTF8(value, utf8)) value_[name] = utf8;
}

void CJsonHelper::SetStdString(const char* name, const std::string& value) {
  if (name != nullptr) value_[name] = value;
}

void CJsonHelper::SetUInt(const char* name, uint32_t value) {
  if (name != nullptr) value_[name] = Json::UInt(value);
}

// The byte is stored as a number from 0 to 255, not as a character.
void CJsonHelper::SetByte(const char* name, uint8_t value) {
  if (name != nullptr) value_[name] = Json::Int(value);
}

void CJsonHelper::SetUShort(const char* name, uint16_t value) {
  if (name != nullptr) value_[name] = Json::Int(value);
}

bool CJsonHelper::SetInt64(const char* name, int64_t value) {
  if (name == nullptr) return false;
  value_[name] = Json::Int64(value);
  return true;
}

bool CJsonHelper::SetInt(const char* name, int32_t value) {
  if (name == nullptr) return false;
  value_[name] = Json::Int(value);
  return true;
}

// tm counts years from 1900 and months from 0, so July 2024 becomes tm_year 124 and tm_mon 6.
// mktime also normalises fields that are out of range, so 31 April is read as 1 May rather than
// refused.
int64_t StandardLocalSeconds(const SYSTEMTIME& time) {
  std::tm broken = {};
  broken.tm_year = time.wYear - 1900;
  broken.tm_mon = time.wMonth - 1;
  broken.tm_mday = time.wDay;
  broken.tm_hour = time.wHour;
  broken.tm_min = time.wMinute;
  broken.tm_sec = time.wSecond;
  broken.tm_isdst = 0;
  return static_cast<int64_t>(std::mktime(&broken));
}

bool CJsonHelper::SetTime(const char* name, const SYSTEMTIME& time) {
  if (name == nullptr) return false;
  const int64_t seconds = StandardLocalSeconds(time);
  // -1 is mktime's failure mark, so it is tested before the scaling; afterwards it would look like
  // a valid -1000.
  if (seconds == -1) return false;
  // The scaling is done in 64 bits: 1700000000 seconds become 1700000000000, far beyond a 32-bit
  // integer.
  value_[name] = Json::Int64(seconds * 1000);
  return true;
}

// The copy comes from malloc because FreeText releases it with free; delete must not be used on
// it. With no member set the text is "null" and a line feed, not an empty object.
char* CJsonHelper::GetText() const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  const std::string text = writer.write(value_);
#pragma GCC diagnostic pop
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void CJsonHelper::FreeText(char* text) { std::free(text); }

// Undoes the offsets of tm: tm_year 124 gives 2024 and tm_mon 6 gives 7. The weekday is copied as
// it is, since both types count from Sunday as 0. tm carries no milliseconds, so they become 0.
bool TmToSystemTime(const std::tm* broken, SYSTEMTIME* time) {
  if (broken == nullptr || time == nullptr) return false;
  time->wYear = static_cast<WORD>(broken->tm_year + 1900);
  time->wMonth = static_cast<WORD>(broken->tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(broken->tm_wday);
  time->wDay = static_cast<WORD>(broken->tm_mday);
  time->wHour = static_cast<WORD>(broken->tm_hour);
  time->wMinute = static_cast<WORD>(broken->tm_min);
  time->wSecond = static_cast<WORD>(broken->tm_sec);
  time->wMilliseconds = 0;
  return true;
}

// The register starts with all bits set and is inverted at the end, as the standard CRC-32
// demands; an empty file therefore gives 0. The output is written only on success.
bool CalculateCheckSum(const WCHAR* path, uint32_t* checksum) {
  if (path == nullptr || checksum == nullptr) return false;
  FILE* file = _wfopen(path, L"rb");
  if (file == nullptr) return false;
  uint32_t table[256];
  InitCrc32Table(table);
  uint32_t crc = 0xFFFFFFFFu;
  unsigned char chunk[1024];
  size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    UpdateCrc32(table, chunk, static_cast<uint32_t>(read), &crc);
  }
  // fread returns 0 both at the end and on an error, so ferror has to separate them, and before
  // fclose makes the stream unusable.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
  *checksum = ~crc;
  return true;
}

int AppendLineToFile(const WCHAR* path, const WCHAR* text) {
  if (path == nullptr || text == nullptr) return -1;
  std::string bytes;
  // The line end is added before the conversion so that it is UTF-16 too: "A" is written as 41 00
  // 0D 00 0A 00. A failed conversion returns before the file is created.
  if (!ConvertWideToUTF16LE(std::wstring(text) + L"\r\n", bytes)) return -1;
  int fd = -1;
  // Binary mode is essential: text mode would put a single 0D byte before each 0A byte and shift
  // the two-byte units that follow. Append mode places the write at the current end of the file.
  if (_wsopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return -1;
  }
  _write(fd, bytes.data(), static_cast<unsigned int>(bytes.size()));
  return _close(fd);
}

std::wstring ReplaceDateTimeMacros(const WCHAR* pattern, const WCHAR* date, const WCHAR* time) {
  if (pattern == nullptr || date == nullptr || time == nullptr) return {};
  std::wstring out(pattern);
  // Both macros are eight characters long, hence the 8 in each replace. The time is searched for
  // in the text that already holds the date, so "__TIME__" inside the date text would be replaced
  // as well.
  size_t at = out.find(L"__DATE__");
  if (at != std::wstring::npos) out.replace(at, 8, date);
  at = out.find(L"__TIME__");
  if (at != std::wstring::npos) out.replace(at, 8, time);
  return out;
}

bool GetMsiConfVersionIn(const WCHAR* programFolder, const WCHAR* productFolder, int16_t* major, int16_t* minor) {
  if (programFolder == nullptr || major == nullptr || minor == nullptr) return false;
  std::wstring path = std::wstring(programFolder) + L"MSICONF.DAT";
  // The product folder is tried only when the first file is missing. A file that is there but
  // refused by the reader ends the call with false, without a second try.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (productFolder == nullptr) return false;
    path = std::wstring(productFolder) + L"MSICONF.DAT";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  }
  BYTE record[kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  if (!ReadMsiConfMainRecord(path.c_str(), record, &error)) return false;
  *major = record[kMsiConfMajorOffset];
  *minor = record[kMsiConfMinorOffset];
  return true;
}

namespace {

// A null b selects the shorter argument list, so the format must then have exactly three
// conversions, and four otherwise. The result counts characters without the terminator and must
// stay below chars.
bool FormatInto(WCHAR* text, DWORD chars, const WCHAR* format, const WCHAR* a, int major, int minor, const WCHAR* b) {
  if (text == nullptr || chars == 0) return false;
  const int n =
      b ? std::swprintf(text, chars, format, a, major, minor, b) : std::swprintf(text, chars, format, a, major, minor);
  return n > 0 && static_cast<DWORD>(n) < chars;
}

}  // namespace

bool FormatProductExeName(int16_t major, int16_t minor, WCHAR* text, DWORD chars, int kind) {
  if (kind != kProductClientAgent && kind != kProductAgentServer) return false;
  return FormatInto(text, chars, L"%ls%d%02d%ls", kind == kProductClientAgent ? L"AGENTSVC" : L"HUBSVC", major, minor,
                    L".EXE");
}

// The minor number is not padded here, unlike in the program name: 7.6 gives "CLIENT AGENT 7.6".
bool FormatProductServiceName(int16_t major, int16_t minor, WCHAR* text, DWORD chars, int kind) {
  if (kind != kProductClientAgent && kind != kProductAgentServer) return false;
  return FormatInto(text, chars, L"%ls %d.%d", kind == kProductClientAgent ? L"CLIENT AGENT" : L"AGENT SERVER", major,
                    minor, nullptr);
}

// Every "|" is turned, so a key whose real name contains one cannot be reached through these
// helpers.
std::wstring RegistryPath(const WCHAR* keyPath) {
  std::wstring path(keyPath ? keyPath : L"");
  for (WCHAR& c : path) {
    if (c == L'|') c = L'\\';
  }
  return path;
}

bool IsRegistryKeyValuePresent(HKEY root, const WCHAR* keyPath, const WCHAR* valueName) {
  if (keyPath == nullptr) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, RegistryPath(keyPath).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool present = true;
  // Without a value name, opening the key is already the whole test.
  if (valueName != nullptr) {
    BYTE data[520];
    DWORD bytes = sizeof(data);
    present = RegQueryValueExW(key, valueName, nullptr, nullptr, data, &bytes) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return present;
}

// dataBytes is the buffer's size on entry and the value's size on return; when the buffer is too
// small the call fails and it holds the size needed. The type is not reported, and a stored string
// may lack its terminator.
bool GetRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, BYTE* data, DWORD* dataBytes) {
  if (keyPath == nullptr || valueName == nullptr || data == nullptr || dataBytes == nullptr) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, RegistryPath(keyPath).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const bool ok = RegQueryValueExW(key, valueName, nullptr, nullptr, data, dataBytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// An existing key is opened and counts as success, and missing parent keys are created on the way.
bool CreateRegistryKey(HKEY root, const WCHAR* keyPath) {
  if (keyPath == nullptr) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, RegistryPath(keyPath).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

namespace {

bool SetValueInView(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const BYTE* data,
                    DWORD dataBytes, REGSAM view) {
  // Empty data is refused, so an empty string has to be passed with its terminator, as 2 bytes.
  if (keyPath == nullptr || valueName == nullptr || data == nullptr || dataBytes == 0) return false;
  const std::wstring path = RegistryPath(keyPath);
  HKEY key = nullptr;
  // Both calls carry the same view flag; otherwise the fallback could create the key in another
  // view than the one just searched.
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_WRITE | view, &key) != ERROR_SUCCESS &&
      RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = RegSetValueExW(key, valueName, 0, type, data, dataBytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

}  // namespace

bool SetRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const BYTE* data,
                      DWORD dataBytes) {
  return SetValueInView(root, keyPath, valueName, type, data, dataBytes, 0);
}

// On 64-bit Windows this reaches the keys that 32-bit programs see, whatever the bitness of the
// caller.
bool SetRegistryValue32(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const BYTE* data,
                        DWORD dataBytes) {
  return SetValueInView(root, keyPath, valueName, type, data, dataBytes, KEY_WOW64_32KEY);
}

void InitializeLock(LPCRITICAL_SECTION lock) {
  if (lock != nullptr) InitializeCriticalSection(lock);
}

void DeleteLock(LPCRITICAL_SECTION lock) {
  if (lock != nullptr) DeleteCriticalSection(lock);
}

// The same thread may enter again, but it must then leave as many times. The lock must have gone
// through InitializeLock first.
bool EnterLock(LPCRITICAL_SECTION lock) {
  if (lock == nullptr) return false;
  EnterCriticalSection(lock);
  return true;
}

bool LeaveLock(LPCRITICAL_SECTION lock) {
  if (lock == nullptr) return false;
  LeaveCriticalSection(lock);
  return true;
}

}  // namespace buildfetch
