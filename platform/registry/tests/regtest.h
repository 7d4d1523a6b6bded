// Small helpers shared by the registry tests.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace regtest {

// The layer's key holder, usable wherever the tests pass a key.
class Key : public plat::RegKey {
 public:
  using RegKey::RegKey;
  // Lends the handle without giving it up: the holder still closes it, so a caller must not, nor
  // keep it longer than the holder lives.
  operator HKEY() const { return get(); }
};

// Asks for full access by default, while Open below asks for reading only; a test that writes
// through an opened key has to pass its rights.
inline LSTATUS Create(HKEY root, const wchar_t* path, Key& key, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, key.out(), disp);
}

inline LSTATUS Open(HKEY root, const wchar_t* path, Key& key, REGSAM sam = KEY_READ) {
  return RegOpenKeyExW(root, path, 0, sam, key.out());
}

inline LSTATUS SetString(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  // Registry strings are stored with their terminator, so x86 is written as four units.
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

inline LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The string a W query hands out, without its terminator; empty when the read fails.
inline std::wstring GetString(HKEY key, const wchar_t* name) {
  // Asks for the size first and then for the data. Should the value grow between the two calls,
  // the second one fails and the result is empty.
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return L"";
  std::wstring text(bytes / sizeof(WCHAR), L'\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS) {
    return L"";
  }
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// Stops at the first answer other than success, so a denied or deleted handle gives an empty list
// just as a key without subkeys does; check the handle separately where that matters.
inline std::vector<std::wstring> SubKeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Goes in as the buffer's size and comes back as the name's length without terminator, so it
    // is set anew for each name.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// Keeps the order in which the calls hand out the names, which the order tests depend on; sorting
// here would hide a mistake.
inline std::vector<std::wstring> ValueNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD chars = 256;
    if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

}  // namespace regtest
