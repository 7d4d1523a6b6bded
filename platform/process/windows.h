// Top-level windows. The simulated machine has no desktop, so no window is ever found and a message
// to a window handle reaches nothing.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

extern "C" {

// Null: there is no window to match, whatever the class and title.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// 0 with ERROR_INVALID_WINDOW_HANDLE: no handle names a window here.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // extern "C"
