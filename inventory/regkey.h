// A registry key handle that closes itself, and the collectors' value reads: a text that does not
// fit its buffer, or that is not text, counts as absent.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace inventory {

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LSTATUS Open(HKEY parent, const wchar_t* path, REGSAM access) {
    Close();
    return RegOpenKeyExW(parent, path, 0, access, &key_);
  }
  void Close() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A text value read into a buffer of `chars` characters (terminator included). ERROR_MORE_DATA when
// it does not fit; ERROR_INVALID_DATA when it is not a text.
LSTATUS ReadRegText(HKEY key, const wchar_t* name, size_t chars, std::wstring& text);
// A DWORD value; false when absent or of another type or size.
bool ReadRegDword(HKEY key, const wchar_t* name, DWORD* value);

}  // namespace inventory
