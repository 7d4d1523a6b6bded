// What buildfetch knows about a build before it installs it: its entry in a build list
// (ovradef.ini), whether a build left in the agent folder by the installer can be used, whether a
// downloaded build is whole and the maker's, and whether the disk has room for a download.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr int kBuildKindProduct = 0;
inline constexpr int kBuildKindAgent = 1;
inline constexpr size_t kChecksumChars = 32;

// One build entry of a build list: file name, length and MD5 as hexadecimal text.
struct BUILD_INFO {
  WCHAR szFileName[MAX_PATH];
  DWORD dwFileLength;
  char szChecksum[kChecksumChars + 1];
};

// A name that stays inside the folder it is joined to: not empty, no "\", "/" or ":", no control
// character, not "." or "..", no "..". Names read from a build list or a package description must
// pass before they become paths.
bool IsPlainFileName(const WCHAR* name);

// The entry of the build kind (0 product, 1 agent package) for this system's platform; false when
// the section lacks a value or names no plain file.
bool GetBuildInfo(int kind, const WCHAR* iniPath, BUILD_INFO* info);

// The module folder followed by "config\".
bool GetConfigFolderPath(WCHAR* folder, DWORD chars);
bool GetConfigFolderPathIn(const WCHAR* moduleFolder, WCHAR* folder, DWORD chars);

// 1: the build the installer left (config\buildinf.ini) is present and intact, its name in
// `buildName` (MAX_PATH characters); 0: nothing usable was left; -1: what was left does not match.
int IsBuildAvailable(WCHAR* buildName);
int IsBuildAvailableIn(const WCHAR* moduleFolder, WCHAR* buildName);
bool CheckRequiredFilesConsistency(DWORD buildCrc, DWORD cleanCrc, WCHAR* buildName);
bool CheckRequiredFilesConsistencyIn(const WCHAR* moduleFolder, DWORD buildCrc, DWORD cleanCrc, WCHAR* buildName);

// The outcome of a file check, as the package result numbers name them.
enum class FileCheck : DWORD {
  kOk = 0,
  kInvalid = 601,
  kOpen = 602,
  kLength = 603,
  kCrcFailed = 604,
  kCrc = 605,
  kDigestFailed = 606,
  kDigest = 607,
  kSignature = 608,
};

// Length, then (with `crc`) the CRC-32, then MD5 against the first 32 characters of `digest`
// without regard to case, then the maker's signature.
FileCheck CheckFile(const WCHAR* path, DWORD length, const char* digest, const DWORD* crc);
// Length, then MD5 (without regard to case), then the maker's signature: a file that any check
// refuses is never handed on. The length is compared before anything is hashed.
FileCheck CheckBuildFile(const WCHAR* path, const BUILD_INFO* info);
bool VerifyBuildConsistency(const WCHAR* path, const BUILD_INFO* info);

// Whether the volume of `root` ("C:\") has at least `required` free bytes.
bool IsDiskFreeSpaceAvailable(const char* root, uint64_t required);

// The free space a download of `length` bytes needs when `present` bytes of it are on disk
// already: twice what is missing, 0 when nothing is (a longer file included).
uint64_t RequiredFreeSpace(uint64_t length, uint64_t present);

}  // namespace buildfetch
