/*
 * Decides whether a build may be used, either one already lying in the agent folder or one that
 * was downloaded. For the first, IsBuildAvailable takes two CRCs from buildinf.ini and hands them
 * to the consistency check, which finds the build's name through GetBuildInfo and tests the build
 * and clean.exe by CRC and then by signature. For the second, a BUILD_INFO filled by GetBuildInfo
 * goes to CheckBuildFile, which compares length, MD5 and signature. The functions ending in "In"
 * take the module folder as an argument; their counterparts look it up and pass it on. Nothing is
 * kept between calls, so each check reads the files afresh.
 */
#include "deploy/buildfetch/buildinfo.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/md5.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/signature.h"
#include "platform/base/diskspace.h"
#include "platform/base/files.h"
#include "platform/profile/profile.h"
#include "platform/sysinfo/version.h"

namespace buildfetch {
namespace {

constexpr DWORD kValueChars = 512;

bool IsWindowsNT() {
  OSVERSIONINFOW version = {};
  // GetVersionExW needs the structure size filled in beforehand and fails without it.
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Itanium, Alpha 64, x64 and 32-bit code on a 64-bit system; anything else (ARM64 among them)
// takes the 32-bit builds.
bool Is64BitSystem() {
  SYSTEM_INFO info = {};
  // The native call describes the machine itself; under WOW64, GetSystemInfo would report a 32-bit
  // processor to a 32-bit process, and the 32-bit section would be chosen on a 64-bit system.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case 6:
    case 7:
    case 9:
    case 10:
      return true;
    default:
      return false;
  }
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Refuses a null or empty folder, which is how a failed module path lookup in the callers ends up
// as an ordinary failure. The check for empty also has to come before back() is used.
bool WithBackslash(const WCHAR* folder, std::wstring& out) {
  if (folder == nullptr || folder[0] == L'\0') return false;
  out = folder;
  if (out.back() != L'\\') out += L'\\';
  return true;
}

// One value of the build's section; false (logged) when it is missing or empty.
bool ReadEntryValue(const WCHAR* section, const WCHAR* key, const WCHAR* iniPath, std::wstring& value) {
  WCHAR text[kValueChars] = {};
  GetPrivateProfileStringW(section, key, L"", text, kValueChars, iniPath);
  if (text[0] == L'\0') {
    BF_LOG(kLogError, L"GetPrivateProfileString (%s) failed - Error Code (%d).", key, static_cast<int>(GetLastError()));
    return false;
  }
  BF_LOG(kLogInfo, L"GetPrivateProfileString (%s = %s).", key, text);
  value = text;
  return true;
}

// Reads exactly 16 bytes and writes the high half of each first, so 0xA7 becomes "a7" and the
// result has 32 characters.
std::string Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace

bool IsPlainFileName(const WCHAR* name) {
  if (name == nullptr || name[0] == L'\0') return false;
  const std::wstring text(name);
  // Two dots in a row are refused anywhere in the name: "a..b" fails, while "setup.1.exe" passes.
  if (text == L"." || text.find(L"..") != std::wstring::npos) return false;
  for (const WCHAR c : text) {
    if (c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':') return false;
  }
  return true;
}

bool GetBuildInfo(int kind, const WCHAR* iniPath, BUILD_INFO* info) {
  if (iniPath == nullptr || info == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  // Clearing comes first, and the fields are filled only after all three values have been read and
  // the name accepted. A failure from here on therefore leaves an all-zero entry, not a partly
  // filled one.
  std::memset(info, 0, sizeof *info);
  if (!IsWindowsNT()) {
    BF_LOG(kLogError, L"Not a NT based system");
    return false;
  }
  const bool wide = Is64BitSystem();
  // Any kind other than kBuildKindAgent selects the product sections.
  const WCHAR* section = kind == kBuildKindAgent ? (wide ? L"CLAGNT64" : L"CLAGNT32") : (wide ? L"VZAV64" : L"VZAV32");
  std::wstring name, length, checksum;
  if (!ReadEntryValue(section, L"filename", iniPath, name)) return false;
  // The name becomes a path below the build folder: only a plain name is an entry.
  if (name.size() >= MAX_PATH || !IsPlainFileName(name.c_str())) {
    BF_LOG(kLogError, L"Invalid file name (%s).", name.c_str());
    return false;
  }
  if (!ReadEntryValue(section, L"filelength", iniPath, length)) return false;
  if (!ReadEntryValue(section, L"checksum", iniPath, checksum)) return false;
  // The size check above leaves at most MAX_PATH - 1 characters, so the name and its terminating
  // null fit the array.
  std::wmemcpy(info->szFileName, name.c_str(), name.size() + 1);
  info->dwFileLength = static_cast<DWORD>(std::wcstoul(length.c_str(), nullptr, 10));
  // At most 32 characters are copied into an array of 33, so the zero set by the memset stays as
  // the terminator. Longer text is cut, and a character outside ASCII becomes '?', which can't
  // match a hexadecimal digit later.
  for (size_t i = 0; i < checksum.size() && i < kChecksumChars; ++i) {
    info->szChecksum[i] = checksum[i] < 0x80 ? static_cast<char>(checksum[i]) : '?';
  }
  BF_LOG(kLogInfo, L"Filename (%s), Filelength (%u), MD5 (%S)", info->szFileName, info->dwFileLength, info->szChecksum);
  BF_LOG(kLogInfo, L"end.");
  return true;
}

bool GetConfigFolderPath(WCHAR* folder, DWORD chars) {
  WCHAR module[MAX_PATH] = {};
  if (!GetModulePath(module, MAX_PATH)) return false;
  return GetConfigFolderPathIn(module, folder, chars);
}

bool GetConfigFolderPathIn(const WCHAR* moduleFolder, WCHAR* folder, DWORD chars) {
  std::wstring path;
  if (folder == nullptr || !WithBackslash(moduleFolder, path)) return false;
  path += L"config\\";
  // The extra 1 is for the terminating null. "C:\App" becomes "C:\App\config\", 14 characters, so
  // the buffer must hold at least 15; with a smaller one nothing is written.
  if (path.size() + 1 > chars) return false;
  std::wmemcpy(folder, path.c_str(), path.size() + 1);
  return true;
}

int IsBuildAvailable(WCHAR* buildName) {
  WCHAR module[MAX_PATH] = {};
  // An unknown module folder is passed on as null, which the call below logs and answers with 0.
  const bool known = GetModulePath(module, MAX_PATH);
  return IsBuildAvailableIn(known ? module : nullptr, buildName);
}

int IsBuildAvailableIn(const WCHAR* moduleFolder, WCHAR* buildName) {
  if (buildName == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return 0;
  }
  WCHAR config[MAX_PATH] = {};
  if (!GetConfigFolderPathIn(moduleFolder, config, MAX_PATH)) {
    BF_LOG(kLogError, L"GetConfigFolderPath failed.");
    return 0;
  }
  const std::wstring ini = std::wstring(config) + L"buildinf.ini";
  BF_LOG(kLogInfo, L"Ini Path (%s)", ini.c_str());
  if (!Exists(ini)) {
    BF_LOG(kLogError, L"BUILDINF_INI not found.");
    return 0;
  }
  constexpr const WCHAR* kSection = L"buildfetch_info";
  WCHAR value[kValueChars] = {};
  // The default "1" makes an absent key count as a refusal, since only an explicit "0" lets the
  // check go on. A key present without a value gives empty text and is caught separately.
  GetPrivateProfileStringW(kSection, L"download", L"1", value, kValueChars, ini.c_str());
  if (value[0] == L'\0') {
    BF_LOG(kLogError, L"GetPrivateProfileString failed for DOWNLOAD.");
    return 0;
  }
  if (std::wcscmp(value, L"0") != 0) {
    BF_LOG(kLogError, L"download value other than default value.");
    return 0;
  }
  // An absent key gives "1", which is then taken as a CRC of 1; only a key without a value stops
  // here. The same holds for build.exe below.
  GetPrivateProfileStringW(kSection, L"clean.exe", L"1", value, kValueChars, ini.c_str());
  if (value[0] == L'\0') {
    BF_LOG(kLogError, L"GetPrivateProfileString failed for CLEAN.EXE.");
    return 0;
  }
  // Unsigned decimal text: values above 2^31 - 1 are CRCs like any other.
  const DWORD cleanCrc = static_cast<DWORD>(std::wcstoull(value, nullptr, 10));
  BF_LOG(kLogInfo, L"Read clean checksum = %u", cleanCrc);
  GetPrivateProfileStringW(kSection, L"build.exe", L"1", value, kValueChars, ini.c_str());
  if (value[0] == L'\0') {
    BF_LOG(kLogError, L"GetPrivateProfileString failed for BUILD.EXE.");
    return 0;
  }
  const DWORD buildCrc = static_cast<DWORD>(std::wcstoull(value, nullptr, 10));
  BF_LOG(kLogInfo, L"check file consistency.");
  // From here every failure is reported as -1, a missing clean.exe or build list as much as a CRC
  // that differs. The steps before this one return 0.
  if (!CheckRequiredFilesConsistencyIn(moduleFolder, buildCrc, cleanCrc, buildName)) {
    BF_LOG(kLogError, L"CheckRequiredFilesConsistency failed.");
    return -1;
  }
  BF_LOG(kLogInfo, L"All files are in consistent state.");
  return 1;
}

bool CheckRequiredFilesConsistency(DWORD buildCrc, DWORD cleanCrc, WCHAR* buildName) {
  WCHAR module[MAX_PATH] = {};
  const bool known = GetModulePath(module, MAX_PATH);
  return CheckRequiredFilesConsistencyIn(known ? module : nullptr, buildCrc, cleanCrc, buildName);
}

bool CheckRequiredFilesConsistencyIn(const WCHAR* moduleFolder, DWORD buildCrc, DWORD cleanCrc, WCHAR* buildName) {
  if (buildName == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  std::wstring folder;
  if (!WithBackslash(moduleFolder, folder)) {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  const std::wstring list = folder + L"build\\ovradef.ini";
  const std::wstring clean = folder + L"clean.exe";
  if (!Exists(list)) {
    BF_LOG(kLogError, L"DEFAULT_INI NOT present.");
    return false;
  }
  if (!Exists(folder + L"clagnt.ini")) {
    BF_LOG(kLogError, L"SETUP_INI NOT present.");
    return false;
  }
  if (!Exists(clean)) {
    BF_LOG(kLogError, L"VZCLEAN_EXE NOT present.");
    return false;
  }
  BUILD_INFO info;
  if (!GetBuildInfo(kBuildKindProduct, list.c_str(), &info)) {
    BF_LOG(kLogError, L"GetBuildInfo failed.");
    return false;
  }
  // The name is handed out before the build itself is looked at, so the caller may have it even
  // when a later check returns false. The buffer needs room for MAX_PATH characters, the longest
  // name GetBuildInfo accepts plus its null.
  std::wmemcpy(buildName, info.szFileName, std::wcslen(info.szFileName) + 1);
  const std::wstring build = folder + L"build\\" + info.szFileName;
  if (!Exists(build)) {
    BF_LOG(kLogError, L"BUILD NOT present.");
    return false;
  }
  uint32_t crc = 0;
  if (!CalculateCheckSum(build.c_str(), &crc)) {
    BF_LOG(kLogError, L"CalculateCheckSum failed.");
    return false;
  }
  if (crc != buildCrc) {
    BF_LOG(kLogError, L"BUILD checksum MISMATCH.");
    return false;
  }
  if (!CalculateCheckSum(clean.c_str(), &crc)) {
    BF_LOG(kLogError, L"CalculateCheckSum failed for clean.exe.");
    return false;
  }
  // The same variable held the build's CRC until the call above replaced it, so the build has to
  // be compared before clean.exe is computed.
  BF_LOG(kLogInfo, L"Calculated clean.exe checksum = %u", crc);
  if (crc != cleanCrc) {
    BF_LOG(kLogError, L"CLEAN checksum MISMATCH.");
    return false;
  }
  // Both programs run with the agent's rights: a CRC says they are whole, not whose they are.
  for (const std::wstring& program : {build, clean}) {
    if (!IsFileSignedByMaker(program.c_str())) {
      BF_LOG(kLogError, L"Signature check failed (%s).", program.c_str());
      return false;
    }
  }
  BF_LOG(kLogInfo, L"end.");
  return true;
}

FileCheck CheckFile(const WCHAR* path, DWORD length, const char* digest, const DWORD* crc) {
  if (path == nullptr || digest == nullptr) {
    BF_LOG(kLogError, L"Invalid parameter.");
    return FileCheck::kInvalid;
  }
  // Sharing is limited to reading, so while this handle is open nobody else can open the file for
  // writing, and the length, CRC and MD5 are taken from the same content. CalculateCheckSum works
  // from the path and can still read alongside. Each return up to the end of hashing has to close
  // the handle.
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BF_LOG(kLogError, L"open failed (%s), Err (%u)", path, GetLastError());
    return FileCheck::kOpen;
  }
  LARGE_INTEGER size = {};
  const bool sized = GetFileSizeEx(file, &size);
  // The whole 64-bit length: a file 4 GiB longer than the entry is not the entry's file.
  if (!sized || static_cast<ULONGLONG>(size.QuadPart) != length) {
    BF_LOG(kLogError, L"File length mismatch In INI (%u), From file (%llu)", length,
           static_cast<unsigned long long>(size.QuadPart));
    CloseHandle(file);
    return FileCheck::kLength;
  }
  // The CRC is optional: a null pointer skips this step, and the MD5 and signature still have to
  // pass.
  if (crc != nullptr) {
    uint32_t computed = 0;
    if (!CalculateCheckSum(path, &computed)) {
      BF_LOG(kLogError, L"CalculateCheckSum failed.");
      CloseHandle(file);
      return FileCheck::kCrcFailed;
    }
    if (computed != *crc) {
      BF_LOG(kLogError, L"Checksum mismatch In INI (%u), From file (%u)", *crc, computed);
      CloseHandle(file);
      return FileCheck::kCrc;
    }
  }
  unsigned char bytes[16] = {};
  CMd5 md5;
  const BOOL hashed = md5.GetFileHandleMd5(file, bytes);
  CloseHandle(file);
  if (!hashed) {
    BF_LOG(kLogError, L"CheckSumCalc.CalculateMD5 failed.");
    return FileCheck::kDigestFailed;
  }
  const std::string computed = Hex(bytes);
  // Comparing 33 characters takes in the terminating null of the computed text, so a digest that
  // is shorter or longer than 32 characters is a mismatch even if the shared part agrees.
  if (strncasecmp(computed.c_str(), digest, kChecksumChars + 1) != 0) {
    BF_LOG(kLogError, L"MD5 mismatch In INI (%S), From file (%S)", digest, computed.c_str());
    return FileCheck::kDigest;
  }
  // The list and the file come from the same server: a digest that matches says nothing about
  // who made the file. Only the maker's signed code is run.
  if (!IsFileSignedByMaker(path)) {
    BF_LOG(kLogError, L"Signature check failed (%s).", path);
    return FileCheck::kSignature;
  }
  return FileCheck::kOk;
}

FileCheck CheckBuildFile(const WCHAR* path, const BUILD_INFO* info) {
  if (info == nullptr) {
    BF_LOG(kLogError, L"Invalid parameter.");
    return FileCheck::kInvalid;
  }
  // A BUILD_INFO carries no CRC, hence the null.
  return CheckFile(path, info->dwFileLength, info->szChecksum, nullptr);
}

bool VerifyBuildConsistency(const WCHAR* path, const BUILD_INFO* info) {
  if (CheckBuildFile(path, info) != FileCheck::kOk) return false;
  BF_LOG(kLogInfo, L"End.");
  return true;
}

bool IsDiskFreeSpaceAvailable(const char* root, uint64_t required) {
  if (root == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  ULONGLONG freeBytes = 0;
  BF_LOG(kLogInfo, L"Obtaining Disk free space using[GetDiskFreeSpaceEx()]");
  ULARGE_INTEGER available = {}, total = {}, totalFree = {};
  if (GetDiskFreeSpaceExA(root, &available, &total, &totalFree)) {
    // This is the free space of the whole volume, which a per-user quota doesn't reduce. It
    // matches what the fallback below computes from the free clusters.
    freeBytes = totalFree.QuadPart;
  } else {
    BF_LOG(kLogError, L"GetDiskFreeSpaceEx failed - errorcode(%u).", GetLastError());
    BF_LOG(kLogInfo, L"Now Obtainig Disk free space using[GetDiskFreeSpace()]");
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
      BF_LOG(kLogError, L"GetDiskFreeSpace failed - errorcode(%u).", GetLastError());
      BF_LOG(kLogInfo, L"Obtainig Disk free space Failed.");
      return false;
    }
    // The cast makes the whole product 64-bit. 2,000,000 free clusters of 8 sectors with 512 bytes
    // are 8,192,000,000 bytes, more than a DWORD can hold.
    freeBytes = static_cast<ULONGLONG>(freeClusters) * sectorsPerCluster * bytesPerSector;
  }
  // Exactly the required amount is enough, and a requirement of 0 passes whenever the free space
  // could be read.
  if (freeBytes < required) {
    BF_LOG(kLogError, L"Insufficient disk space.");
    return false;
  }
  BF_LOG(kLogInfo, L"end.");
  return true;
}

// With 100 bytes in total and 40 present, 2 * 60 = 120 are needed. The comparison comes first
// because the subtraction is unsigned: with 120 present it would wrap to a huge number instead of
// giving 0.
uint64_t RequiredFreeSpace(uint64_t length, uint64_t present) { return present >= length ? 0 : 2 * (length - present); }

}  // namespace buildfetch
