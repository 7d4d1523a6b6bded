// The package flows' shared steps: a file from the first or the second address, the entry of a
// package in a description file (capatch.ini, caspatch.ini, minupg.ini) or in ovradef.ini, and
// the checks a downloaded package must pass before it is run.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kPackageNoArguments = 580;
inline constexpr DWORD kPackageDownloadFailed = 581;
inline constexpr DWORD kPackageInvalid = 590;
inline constexpr DWORD kPackageNoEntry = 591;

struct PackageEntry {
  WCHAR name[MAX_PATH];  // at most 259 characters, a plain file name
  DWORD length;
  DWORD checksum;  // CRC-32, 0 when the entry gives none
  char digest[33];
};

// Address 1, then address 2 (may be null); 580 without address 1 or file, 581 when both fail.
bool DownloadFile(const WCHAR* url1, const WCHAR* url2, const WCHAR* localFile, DWORD* result);
bool DownloadFileIn(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, const WCHAR* localFile,
                    DWORD* result);

// The key of the four sections download_64, filelength_64 (hexadecimal), checksum1_64
// (hexadecimal) and checksum2_64 (MD5 text).
bool GetServicePackName(const WCHAR* file, const WCHAR* key, PackageEntry* entry, DWORD* result);
// One section of ovradef.ini; "config" and "cainstini" name their fixed files without reading.
bool GetServicePackInfoEx(const WCHAR* file, const WCHAR* section, PackageEntry* entry, DWORD* result);

// Length, CRC-32, MD5 and the maker's signature (601 to 608); the Verify form skips the CRC-32.
// Each sets the result only on failure.
bool CheckFileConsistency(const WCHAR* file, const PackageEntry* entry, DWORD* result);
bool VerifyCheckFileConsistency(const WCHAR* file, const PackageEntry* entry, DWORD* result);

}  // namespace buildfetch
