// The free space of a volume, as the system reports it, from statvfs() of the host folder that the
// path names (through the HostFs in force, so that a test can make a full or a huge disk). The
// path must name an existing folder ("C:\" or any folder below it); null means the current folder.
#pragma once

#include "platform/wintypes.h"

// Bytes free to the caller, the volume's size and its free bytes; any out value may be null.
extern "C" BOOL GetDiskFreeSpaceExW(const WCHAR* directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                                    ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes);
extern "C" BOOL GetDiskFreeSpaceExA(const char* directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                                    ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes);
// The older form in clusters: 512-byte sectors, the host's fragment size as the cluster, and
// cluster counts that stop at 0xFFFFFFFF (a caller multiplying them sees at most that many).
extern "C" BOOL GetDiskFreeSpaceW(const WCHAR* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters);
extern "C" BOOL GetDiskFreeSpaceA(const char* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters);
