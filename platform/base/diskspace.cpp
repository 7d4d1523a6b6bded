/*
 * Answers the free-space calls from the host's statvfs figures. The narrow forms widen the path
 * and call the wide ones, which get the figures from VolumeOf and convert them to bytes or
 * clusters. VolumeOf sets the last error on failure, so its callers just return FALSE, before any
 * out value is written.
 */
#include "platform/base/diskspace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/base/file_args.h"
#include "platform/base/hostfs.h"

namespace {

constexpr DWORD kSectorBytes = 512;

// The statvfs() of the folder a path names; false with the last error set.
bool VolumeOf(const WCHAR* directory, struct statvfs& vfs) {
  std::string host;
  // ResolvePath refuses null, so the current folder is named explicitly.
  if (!plat::files::ResolvePath(directory == nullptr ? L"." : directory, host)) return false;
  struct stat st = {};
  if (!plat::files::StatHost(host, st)) {
    plat::files::FailHost(errno, host);
    return false;
  }
  // statvfs would also answer for a plain file, so this check has to come first.
  if (!S_ISDIR(st.st_mode)) {
    plat::files::Fail(ERROR_DIRECTORY);
    return false;
  }
  if (plat::GetHostFs().StatVfs(host, &vfs) != 0) {
    plat::files::FailHost(errno, host);
    return false;
  }
  return true;
}

ULONGLONG Bytes(fsblkcnt_t blocks, unsigned long fragment) {
  // Both factors are widened before the multiplication, so the product is formed in 64 bits.
  return static_cast<ULONGLONG>(blocks) * static_cast<ULONGLONG>(fragment);
}

}  // namespace

extern "C" BOOL GetDiskFreeSpaceExW(const WCHAR* directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                                    ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes) {
  struct statvfs vfs = {};
  if (!VolumeOf(directory, vfs)) return FALSE;
  // f_bavail leaves out the blocks reserved for privileged users, which f_bfree below counts.
  if (freeBytesAvailableToCaller != nullptr) freeBytesAvailableToCaller->QuadPart = Bytes(vfs.f_bavail, vfs.f_frsize);
  if (totalBytes != nullptr) totalBytes->QuadPart = Bytes(vfs.f_blocks, vfs.f_frsize);
  if (totalFreeBytes != nullptr) totalFreeBytes->QuadPart = Bytes(vfs.f_bfree, vfs.f_frsize);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetDiskFreeSpaceExA(const char* directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                                    ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes) {
  std::wstring wide;
  // A null path stays null through WidenPath and so still means the current folder.
  const WCHAR* widePath = nullptr;
  if (!plat::files::WidenPath(directory, wide, widePath)) return FALSE;
  return GetDiskFreeSpaceExW(widePath, freeBytesAvailableToCaller, totalBytes, totalFreeBytes);
}

extern "C" BOOL GetDiskFreeSpaceW(const WCHAR* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters) {
  struct statvfs vfs = {};
  if (!VolumeOf(rootPath, vfs)) return FALSE;
  // At least one sector, so that sectors per cluster never comes out as 0; a fragment of 4096
  // gives 8.
  const unsigned long fragment = std::max<unsigned long>(vfs.f_frsize, kSectorBytes);
  const auto clusters = [](fsblkcnt_t count) {
    // A plain cast would wrap: 20 TiB in 4096-byte clusters is 5368709120 of them, reported as
    // 4294967295.
    return static_cast<DWORD>(std::min<fsblkcnt_t>(count, static_cast<fsblkcnt_t>(0xFFFFFFFFu)));
  };
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = static_cast<DWORD>(fragment / kSectorBytes);
  if (bytesPerSector != nullptr) *bytesPerSector = kSectorBytes;
  // Counts are in units of f_frsize and must be rescaled when the cluster was raised to 512: 1000
  // blocks of 256 bytes become 500 clusters.
  if (freeClusters != nullptr) *freeClusters = clusters(vfs.f_bavail * vfs.f_frsize / fragment);
  if (totalClusters != nullptr) *totalClusters = clusters(vfs.f_blocks * vfs.f_frsize / fragment);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL GetDiskFreeSpaceA(const char* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters) {
  std::wstring wide;
  const WCHAR* widePath = nullptr;
  if (!plat::files::WidenPath(rootPath, wide, widePath)) return FALSE;
  return GetDiskFreeSpaceW(widePath, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
}
