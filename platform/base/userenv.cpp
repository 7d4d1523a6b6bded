/*
 * Hands out the program-data folder path through a caller's buffer, with one count carrying
 * capacity in and required size out.
 */
#include "platform/base/userenv.h"

#include <string_view>

#include "platform/base/knownfolders.h"

extern "C" BOOL GetAllUsersProfileDirectoryW(WCHAR* buffer, DWORD* chars) {
  if (chars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring_view folder = plat::kProgramDataFolder;
  const DWORD needed = static_cast<DWORD>(folder.size() + 1);
  // A null buffer also fails, but leaves the size needed, terminator included, in *chars for a
  // second call.
  if (buffer == nullptr || *chars < needed) {
    *chars = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  folder.copy(buffer, folder.size());
  buffer[folder.size()] = L'\0';
  *chars = needed;
  return TRUE;
}
