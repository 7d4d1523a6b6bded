/*
 * Registry reads that report a value to the caller only when its type and size are as expected; on
 * failure the caller's variable stays as it was.
 */
#include "inventory/regkey.h"

#include <vector>

namespace inventory {

LSTATUS ReadRegText(HKEY key, const wchar_t* name, size_t chars, std::wstring& text) {
  // One spare character keeps a value that fills the buffer exactly terminated.
  std::vector<wchar_t> buffer(chars + 1, L'\0');
  DWORD type = 0;
  // The spare character is not offered to the query: 100 characters give 200 bytes for a buffer of
  // 101.
  DWORD bytes = static_cast<DWORD>(chars * sizeof(wchar_t));
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  text.assign(buffer.data());
  return ERROR_SUCCESS;
}

bool ReadRegDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD bytes = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes) != ERROR_SUCCESS)
    return false;
  if (type != REG_DWORD || bytes != sizeof(data)) return false;
  *value = data;
  // Reached only for a REG_DWORD of exactly four bytes.
  return true;
}

}  // namespace inventory
