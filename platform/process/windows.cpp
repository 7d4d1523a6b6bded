/*
 * Answers window calls with fixed results, ignoring every argument.
 */
#include "platform/process/windows.h"

#include "platform/wintypes.h"

extern "C" HWND FindWindowW(LPCWSTR, LPCWSTR) {
  // Clears any stale error, so null reads as no match.
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

extern "C" LRESULT SendMessageW(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}
