// Test support: the file system the simulated machine reports for a drive (NTFS unless the
// machine's volume record names another). Header-only: a test that uses it links the registry
// library already.
#pragma once

#include <cwchar>
#include <string>

#include "platform/registry/registry.h"

namespace plat::testing {

// Makes the drive report `fileSystem` ("FAT32", ...), or NTFS again for null. False when the
// record cannot be written.
inline bool SetVolumeFileSystem(wchar_t drive, const wchar_t* fileSystem) {
  const std::wstring key = std::wstring(L"SYSTEM\\SimulatedMachine\\Volumes\\") + drive;
  if (fileSystem == nullptr) {
    const LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
  }
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const DWORD bytes = static_cast<DWORD>((std::wcslen(fileSystem) + 1) * sizeof(wchar_t));
  const LONG set = RegSetValueExW(handle, L"FileSystem", 0, REG_SZ, reinterpret_cast<const BYTE*>(fileSystem), bytes);
  RegCloseKey(handle);
  return set == ERROR_SUCCESS;
}

}  // namespace plat::testing
