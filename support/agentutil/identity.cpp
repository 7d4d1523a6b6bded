// The client GUID and the device id, stored enciphered in ovraconf.ini.
#include <cstring>
#include <cwchar>
#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/blowfish_text.h"
#include "support/agentutil/cipher_keys.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

// The stored base64 text must fit 260 bytes with its terminator, which allows plain texts of up to
// 191 characters.
constexpr size_t kStoredBytes = MAX_PATH;

// The stored text of `key` in `file` as narrow text; empty when missing.
bool StoredText(const std::wstring& file, const wchar_t* key, std::string& text) {
  return WideToAnsi(ReadText(file, kClientSection, key, nullptr), text) && text.size() < kStoredBytes;
}

bool ReadEnciphered(const std::wstring& file, const wchar_t* key, char* out, int outSize) {
  if (out == nullptr || outSize <= 0) return false;
  std::string stored;
  if (!StoredText(file, key, stored) || stored.empty()) return false;
  std::string cipherKey = IdentityKey();
  const bool ok = DecipherFromBase64(cipherKey, stored, out, static_cast<size_t>(outSize));
  WipeKey(cipherKey);
  return ok;
}

bool ReadEncipheredSetting(const wchar_t* key, char* out, int outSize) {
  std::wstring conf;
  return out != nullptr && outSize > 0 && SettingsPath(kConfFile, conf) && ReadEnciphered(conf, key, out, outSize);
}

bool WriteEncipheredSetting(const wchar_t* key, const char* plain) {
  if (plain == nullptr) return false;
  char stored[kStoredBytes];
  std::string cipherKey = IdentityKey();
  const bool enciphered = EncipherToBase64(cipherKey, plain, stored, sizeof(stored));
  WipeKey(cipherKey);
  std::wstring text;
  std::wstring conf;
  return enciphered && AnsiToWide(stored, text) && SettingsPath(kConfFile, conf) &&
         WriteText(conf, kClientSection, key, text);
}

// Copies a narrow text with its terminator when it fits; false otherwise (out unchanged).
bool CopyIfFits(const std::string& text, char* out, int outSize) {
  if (text.size() + 1 > static_cast<size_t>(outSize)) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Extends the caller's folder buffer in place to `tail` below it, within its capacity.
bool ExtendFolder(wchar_t* folder, DWORD capacity, const std::wstring& tail) {
  const size_t length = std::wcslen(folder);
  if (length + tail.size() + 1 > capacity) return false;
  std::wmemcpy(folder + length, tail.c_str(), tail.size() + 1);
  return true;
}

}  // namespace

AGENTUTIL_API bool GetClientGUID(char* out, int outSize) {
  return Guard([&] { return ReadEncipheredSetting(L"clientguid", out, outSize); });
}

AGENTUTIL_API bool GetClientUDI(char* out, int outSize) {
  return Guard([&] { return ReadEncipheredSetting(L"clientudi", out, outSize); });
}

AGENTUTIL_API bool SetClientGUID(const char* guid) {
  return Guard([&] { return WriteEncipheredSetting(L"clientguid", guid); });
}

AGENTUTIL_API bool SetClientUDI(const char* udi) {
  return Guard([&] { return WriteEncipheredSetting(L"clientudi", udi); });
}

AGENTUTIL_API bool GetClientGUIDText(char* out, int outSize) {
  return Guard([&] {
    std::wstring conf;
    if (out == nullptr || outSize <= 0 || !SettingsPath(kConfFile, conf)) return false;
    std::string stored;
    // A text that does not fit leaves the buffer as it was; the call still succeeds.
    if (StoredText(conf, L"clientguid", stored)) CopyIfFits(stored, out, outSize);
    return true;
  });
}

AGENTUTIL_API bool GetClientGUIDFromPath(wchar_t* folder, DWORD folderCapacity, char* out, int outSize) {
  return Guard([&] {
    if (folder == nullptr || out == nullptr || outSize <= 0) return false;
    const size_t length = FieldLength(folder, folderCapacity);
    if (length == folderCapacity) return false;  // no terminator within the buffer
    const std::wstring tail =
        std::wstring(length > 0 && folder[length - 1] == L'\\' ? L"" : L"\\") + L"config\\" + kConfFile;
    if (!ExtendFolder(folder, folderCapacity, tail)) return false;
    std::string stored;
    out[0] = '\0';
    if (StoredText(folder, L"clientguid", stored)) CopyIfFits(stored, out, outSize);
    return true;
  });
}

AGENTUTIL_API bool GetClientGUIDFromPathDecrypted(wchar_t* folder, DWORD folderCapacity, char* out, int outSize) {
  return Guard([&] {
    if (folder == nullptr || out == nullptr || outSize <= 0) return false;
    if (FieldLength(folder, folderCapacity) == folderCapacity) return false;
    if (!ExtendFolder(folder, folderCapacity, std::wstring(L"\\config\\") + kConfFile)) return false;
    return ReadEnciphered(folder, L"clientguid", out, outSize);
  });
}
