// The user-environment folder queries the agent needs: the All Users profile folder, a fixed folder
// of drive C (see knownfolders.h).
#pragma once

#include "platform/wintypes.h"

// The All Users profile folder ("C:\ProgramData"). `chars` gives the buffer's size in characters
// and receives the size needed, terminator included. FALSE with ERROR_INSUFFICIENT_BUFFER when the
// buffer is null or too small (nothing written), ERROR_INVALID_PARAMETER for a null size.
extern "C" BOOL GetAllUsersProfileDirectoryW(WCHAR* buffer, DWORD* chars);
