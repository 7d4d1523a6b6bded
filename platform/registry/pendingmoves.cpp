// The registry's side of delayed moves: each becomes two texts of PendingFileRenameOperations
// (REG_MULTI_SZ of the session manager's key), as the system keeps them: the source as
// "\??\<path>", then the target the same way ("!" before it when it may replace a file), or an
// empty text for a deletion.
#include <string>
#include <vector>

#include "platform/base/delayedmove.h"
#include "platform/base/files.h"
#include "platform/registry/registry.h"

namespace {

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kPendingValue = L"PendingFileRenameOperations";

BOOL Record(const WCHAR* from, const WCHAR* to, DWORD flags) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  // The texts so far, each with its terminator, without the list's final one.
  std::vector<wchar_t> texts;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, kPendingValue, nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0) {
    texts.resize(bytes / sizeof(wchar_t) + 1);
    if (RegQueryValueExW(key, kPendingValue, nullptr, nullptr, reinterpret_cast<BYTE*>(texts.data()), &bytes) !=
        ERROR_SUCCESS) {
      texts.clear();
    }
    texts.resize(bytes / sizeof(wchar_t));
    // Only the list's own terminator goes: an empty text before it (a deletion) stays.
    if (texts.size() >= 2 && texts[texts.size() - 1] == L'\0' && texts[texts.size() - 2] == L'\0') texts.pop_back();
  }
  auto add = [&](const std::wstring& text) {
    texts.insert(texts.end(), text.begin(), text.end());
    texts.push_back(L'\0');
  };
  add(std::wstring(L"\\??\\") + from);
  if (to == nullptr || to[0] == L'\0') {
    add(L"");
  } else {
    add(std::wstring((flags & MOVEFILE_REPLACE_EXISTING) != 0 ? L"!" : L"") + L"\\??\\" + to);
  }
  texts.push_back(L'\0');
  status = RegSetValueExW(key, kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(texts.data()),
                          static_cast<DWORD>(texts.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}

// Loading the registry library makes delayed moves available to every program that has it.
[[maybe_unused]] const bool kRegistered = (plat::SetDelayedMoveRecorder(&Record), true);

}  // namespace
