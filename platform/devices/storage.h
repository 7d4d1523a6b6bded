// Drives and volumes: "\\.\PhysicalDriveN" and "\\.\X:" opened by CreateFileW, their control codes,
// the drive letters and their volumes, over the machine's storage (devtree.h).
#pragma once

#include "platform/wintypes.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004u
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000u

#define FILE_DEVICE_DISK 0x7u
#define RemovableMedia 11
#define FixedMedia 12
#define Unknown 0

#ifndef ERROR_NOT_READY
#define ERROR_NOT_READY 21L
#endif
#ifndef ERROR_INVALID_FUNCTION
#define ERROR_INVALID_FUNCTION 1L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
// A volume locked by drive encryption.
#define FVE_E_LOCKED_VOLUME 0x80310000u
#define FVE_E_NOT_ACTIVATED 0x80310017u

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  int MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};

struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BYTE BootIndicator;
  BYTE RecognizedPartition;
  BYTE RewritePartition;
};

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};

extern "C" {

// "C:\<nul>D:\<nul><nul>": the characters written without the final terminator; when the buffer is
// too small, the characters needed (with it) and nothing written.
DWORD GetLogicalDriveStringsW(DWORD bufferChars, WCHAR* buffer);
UINT GetDriveTypeW(const WCHAR* root);
// The volume's file system name; FALSE with FVE_E_LOCKED_VOLUME for a locked volume.
BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* label, DWORD labelChars, DWORD* serial, DWORD* maxComponent,
                           DWORD* flags, WCHAR* fileSystem, DWORD fileSystemChars);
// The codes above on a drive or volume handle; any other code, or one the handle's kind does not
// answer, fails with ERROR_INVALID_FUNCTION. A drive without a medium fails with ERROR_NOT_READY.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned,
                     void* overlapped);
// From /proc/meminfo, or the system root's fixture hardware/memory.json.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

}  // extern "C"
