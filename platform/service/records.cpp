// Service records in the registry store: HKLM\SYSTEM\CurrentControlSet\Services\<name>.
#include <cstring>

#include "platform/registry/registry.h"
#include "platform/service/svcstate.h"

namespace plat::svc {
namespace {

// Owns one registry key and closes it at the end of the scope, on early returns too. It is filled
// once through out(), which does not close a key already held.
class RegKey {
 public:
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring KeyPath(const std::wstring& name) { return std::wstring(kServicesKey) + name; }

// A missing key is reported as a missing service; other errors pass through unchanged.
DWORD OpenKey(const std::wstring& name, REGSAM access, RegKey& key) {
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, access, key.out());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc);
}

DWORD SetDword(HKEY key, const wchar_t* value, DWORD data) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

// The size is in bytes and includes the terminator: three characters are stored as 4 *
// sizeof(wchar_t) bytes.
DWORD SetText(HKEY key, const wchar_t* value, DWORD type, const std::wstring& text) {
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The fallback stands in for a value that is missing, of another type or too large for a DWORD.
DWORD GetDword(HKEY key, const wchar_t* value, DWORD fallback) {
  DWORD data = 0, bytes = sizeof data, type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return fallback;
  }
  return data;
}

// Asks for the size first, then for the data. A missing value and an empty one both give an empty
// string, and the type is not checked, so a REG_EXPAND_SZ text comes back with its variables
// unexpanded.
std::wstring GetText(HKEY key, const wchar_t* value) {
  DWORD bytes = 0, type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0) return L"";
  // The extra character stays zero, so the text is terminated even if the stored data is not.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS) {
    return L"";
  }
  // Cuts the padding and terminator off at the first null character.
  text.resize(wcsnlen(text.c_str(), bytes / sizeof(wchar_t)));
  return text;
}

// "FailureActions" is stored as the system stores it: the reset period, two empty text slots, the
// count, an empty pointer slot, then each action's type and delay; 32-bit little-endian fields.
std::vector<BYTE> PackActions(DWORD resetPeriod, const std::vector<SC_ACTION>& actions) {
  std::vector<BYTE> bytes;
  auto put = [&bytes](DWORD v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  // The five header fields take 20 bytes, with the count at offset 12, and each action adds 8. Two
  // actions make 20 + 2 * 8 = 36 bytes.
  put(resetPeriod);
  put(0);
  put(0);
  put(static_cast<DWORD>(actions.size()));
  put(0);
  for (const SC_ACTION& a : actions) {
    put(static_cast<DWORD>(a.Type));
    put(a.Delay);
  }
  return bytes;
}

// The reverse of PackActions, for data that may be shorter than it claims.
void UnpackActions(const std::vector<BYTE>& bytes, DWORD& resetPeriod, std::vector<SC_ACTION>& actions) {
  auto get = [&bytes](size_t at) {
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(bytes[at + i]) << (8 * i);
    return v;
  };
  actions.clear();
  // Too short for the header: the actions are emptied but resetPeriod is not touched, so the
  // caller must have set it.
  if (bytes.size() < 20) return;
  resetPeriod = get(0);
  const DWORD count = get(12);
  // The stored count is limited by the bytes present. With 36 bytes and a count of 5, the second
  // action ends at 36 and is taken, while the third would end at 44 and stops the loop.
  for (DWORD i = 0; i < count && 20 + 8 * (i + 1) <= bytes.size(); ++i) {
    actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(get(20 + 8 * i)), get(24 + 8 * i)});
  }
}

}  // namespace

// Returns false with the last error set if there is no such service. The record may then be partly
// overwritten, so callers should use it only on success.
bool ReadRecord(const std::wstring& name, Record& record) {
  RegKey key;
  if (DWORD rc = OpenKey(name, KEY_READ, key); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return false;
  }
  // A key without an image is not a service (the event-log sources live beside the services).
  record.imagePath = GetText(key.get(), L"ImagePath");
  if (record.imagePath.empty()) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  record.name = name;
  // Values that are missing get defaults, so only the image path decides whether the record can be
  // read.
  record.type = GetDword(key.get(), L"Type", SERVICE_WIN32_OWN_PROCESS);
  record.startType = GetDword(key.get(), L"Start", SERVICE_DEMAND_START);
  record.errorControl = GetDword(key.get(), L"ErrorControl", SERVICE_ERROR_NORMAL);
  record.displayName = GetText(key.get(), L"DisplayName");
  record.description = GetText(key.get(), L"Description");
  record.deleteFlag = GetDword(key.get(), L"DeleteFlag", 0) != 0;
  DWORD bytes = 0, type = 0;
  // Reset first because the caller may reuse a record and the stored value may be absent or
  // unusable.
  record.actions.clear();
  record.resetPeriod = 0;
  // Actions are optional: a value of another type or above 4096 bytes is passed over and the read
  // still succeeds without them.
  if (RegQueryValueExW(key.get(), L"FailureActions", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      type == REG_BINARY && bytes <= 4096) {
    std::vector<BYTE> data(bytes);
    if (RegQueryValueExW(key.get(), L"FailureActions", nullptr, &type, data.data(), &bytes) == ERROR_SUCCESS) {
      // The second query reports how much it really read, which can be less than the first one
      // said.
      data.resize(bytes);
      UnpackActions(data, record.resetPeriod, record.actions);
    }
  }
  return true;
}

// Creates the key, or opens it if it is there, and stops at the first error without undoing
// earlier writes. A new key that fails before ImagePath is written still reads as no service.
// Description and failure actions have their own writers.
DWORD WriteRecord(const Record& record) {
  RegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(record.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"Type", record.type)) != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"Start", record.startType)) != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"ErrorControl", record.errorControl)) != ERROR_SUCCESS) return rc;
  // Stored as expandable text, since an image path may contain environment variables.
  if ((rc = SetText(key.get(), L"ImagePath", REG_EXPAND_SZ, record.imagePath)) != ERROR_SUCCESS) return rc;
  if ((rc = SetText(key.get(), L"DisplayName", REG_SZ, record.displayName)) != ERROR_SUCCESS) return rc;
  return SetText(key.get(), L"ObjectName", REG_SZ, L"LocalSystem");
}

// Unlike WriteRecord this only opens the key, so changing a service that does not exist fails
// instead of creating it. ObjectName is left as it was.
DWORD WriteConfig(const Record& record) {
  RegKey key;
  DWORD rc = OpenKey(record.name, KEY_SET_VALUE, key);
  if (rc != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"Type", record.type)) != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"Start", record.startType)) != ERROR_SUCCESS) return rc;
  if ((rc = SetDword(key.get(), L"ErrorControl", record.errorControl)) != ERROR_SUCCESS) return rc;
  if ((rc = SetText(key.get(), L"ImagePath", REG_EXPAND_SZ, record.imagePath)) != ERROR_SUCCESS) return rc;
  return SetText(key.get(), L"DisplayName", REG_SZ, record.displayName);
}

// Replaces the whole value. An empty list still stores the 20-byte header, which keeps the reset
// period.
DWORD WriteFailureActions(const std::wstring& name, DWORD resetPeriod, const std::vector<SC_ACTION>& actions) {
  RegKey key;
  if (DWORD rc = OpenKey(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS) return rc;
  const std::vector<BYTE> bytes = PackActions(resetPeriod, actions);
  return RegSetValueExW(key.get(), L"FailureActions", 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// An empty description is stored as a lone terminator and reads back the same as a missing one.
DWORD WriteDescription(const std::wstring& name, const std::wstring& description) {
  RegKey key;
  if (DWORD rc = OpenKey(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS) return rc;
  return SetText(key.get(), L"Description", REG_SZ, description);
}

// The key stays and can still be read, now with deleteFlag set; RemoveRecord is what takes it
// away.
DWORD MarkForDelete(const std::wstring& name) {
  RegKey key;
  if (DWORD rc = OpenKey(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS) return rc;
  return SetDword(key.get(), L"DeleteFlag", 1);
}

// Deletes the key with everything below it, so subkeys of the service do not stand in the way.
DWORD RemoveRecord(const std::wstring& name) {
  const DWORD rc = SHDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

}  // namespace plat::svc
