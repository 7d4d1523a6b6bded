// Device paths ("\\.\PhysicalDrive0", "\\.\C:") opened by CreateFileW: the library that knows the
// machine's devices registers its opener when it loads; without one such paths fail as names that
// do not exist.
#pragma once

#include "platform/wintypes.h"

namespace plat {

// Opens a device path with the access asked for: a handle, INVALID_HANDLE_VALUE with the last error
// set, or null for a path that names none of its devices (CreateFileW then goes on as without it).
using DeviceOpener = HANDLE (*)(const WCHAR* path, DWORD access);
void SetDeviceOpener(DeviceOpener opener);

}  // namespace plat
