/*
 * Fetches a package file from one of two addresses, reads a package's name, length and checksums
 * from an INI description, and checks a file on disk against them. Both readers zero the caller's
 * PackageEntry and then fill it, and the two check functions take that same struct, so an entry
 * has to be read before a file can be checked. A failure is a false return, with the reason in the
 * caller's result where one was given.
 */
#include "deploy/buildfetch/package.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/download.h"
#include "deploy/buildfetch/errorlog.h"
#include "platform/base/files.h"
#include "platform/profile/profile.h"

namespace buildfetch {
namespace {

constexpr DWORD kValueChars = 512;

// One value; false (logged with its number) when it is missing or empty.
bool ReadValue(const WCHAR* section, const WCHAR* key, const WCHAR* file, int number, std::wstring& value) {
  WCHAR text[kValueChars] = {};
  GetPrivateProfileStringW(section, key, nullptr, text, kValueChars, file);
  // A null default yields an empty string, so a missing file, section or key and an empty value
  // all end here.
  if (text[0] == L'\0') {
    BF_LOG(kLogError, L"GetPrivateProfileString failed %d - errorcode(%d).", number, static_cast<int>(GetLastError()));
    return false;
  }
  value = text;
  return true;
}

// The name becomes a path beside the description: it must be a plain file name.
bool SetName(PackageEntry* entry, const std::wstring& name) {
  // At most 259 characters are kept, which with the terminator fills name exactly. The check runs
  // on the cut text, so what is checked is what is stored.
  const std::wstring cut = name.substr(0, MAX_PATH - 1);
  if (!IsPlainFileName(cut.c_str())) {
    BF_LOG(kLogError, L"Invalid file name (%s).", cut.c_str());
    return false;
  }
  std::wmemcpy(entry->name, cut.c_str(), cut.size() + 1);
  return true;
}

void SetDigest(PackageEntry* entry, const std::wstring& digest) {
  size_t i = 0;
  // Only the first 32 characters are kept. A character outside ASCII becomes '?', which is no
  // hexadecimal digit and so cannot match one.
  for (; i < digest.size() && i < 32; ++i) entry->digest[i] = digest[i] < 0x80 ? static_cast<char>(digest[i]) : '?';
  // The index has stopped at 32 or earlier, so the terminator fits in digest[33].
  entry->digest[i] = '\0';
}

bool Consistency(const WCHAR* file, const PackageEntry* entry, DWORD* result, bool withCrc) {
  if (result == nullptr) {
    BF_LOG(kLogError, L"NULL error code.");
    return false;
  }
  // A null file or entry never reaches CheckFile. The enum's numeric value is itself the code
  // given to the caller.
  const FileCheck check = file == nullptr || entry == nullptr
                              ? FileCheck::kInvalid
                              : CheckFile(file, entry->length, entry->digest, withCrc ? &entry->checksum : nullptr);
  if (check == FileCheck::kOk) return true;
  *result = static_cast<DWORD>(check);
  return false;
}

}  // namespace

bool DownloadFile(const WCHAR* url1, const WCHAR* url2, const WCHAR* localFile, DWORD* result) {
  WCHAR folder[MAX_PATH] = {};
  // Not knowing the folder does not stop the download here; the next call gets null in its place.
  const bool known = GetModulePath(folder, MAX_PATH);
  return DownloadFileIn(known ? folder : nullptr, url1, url2, localFile, result);
}

bool DownloadFileIn(const WCHAR* moduleFolder, const WCHAR* url1, const WCHAR* url2, const WCHAR* localFile,
                    DWORD* result) {
  if (result == nullptr) return false;
  if (url1 == nullptr || localFile == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    *result = kPackageNoArguments;
    return false;
  }
  if (INET_DownloadFile2In(moduleFolder, url1, localFile, result)) return true;
  BF_LOG(kLogWarn, L"INET_DownloadFile2 failed for (%s).", url1);
  // The second address is tried only after the first has failed. When both fail, 581 replaces
  // whatever code the attempts left.
  if (url2 != nullptr && INET_DownloadFile2In(moduleFolder, url2, localFile, result)) return true;
  BF_LOG(kLogError, L"Download failed.");
  *result = kPackageDownloadFailed;
  return false;
}

bool GetServicePackName(const WCHAR* file, const WCHAR* key, PackageEntry* entry, DWORD* result) {
  if (result == nullptr) {
    BF_LOG(kLogError, L"pdwErrorCode is NULL.");
    return false;
  }
  if (file == nullptr || key == nullptr || entry == nullptr) {
    *result = kPackageInvalid;
    return false;
  }
  // Cleared first, so a failure halfway leaves zeros in the fields not yet read.
  std::memset(entry, 0, sizeof *entry);
  const std::wstring path = std::wstring(file).substr(0, 511);
  const std::wstring name = std::wstring(key).substr(0, 511);
  std::wstring text;
  // The value names are the sections here, and the caller's key is looked up in each. The numbers
  // 1 to 4 tell in the log which value was missing.
  if (!ReadValue(L"download_64", name.c_str(), path.c_str(), 1, text) || !SetName(entry, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  if (!ReadValue(L"filelength_64", name.c_str(), path.c_str(), 2, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  // Read as hexadecimal: "1F4" gives 500. Text without a leading number gives 0.
  entry->length = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 16));
  if (!ReadValue(L"checksum1_64", name.c_str(), path.c_str(), 3, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  entry->checksum = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 16));
  if (!ReadValue(L"checksum2_64", name.c_str(), path.c_str(), 4, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  SetDigest(entry, text);
  return true;
}

bool GetServicePackInfoEx(const WCHAR* file, const WCHAR* section, PackageEntry* entry, DWORD* result) {
  if (result == nullptr) return false;
  if (file == nullptr || section == nullptr || entry == nullptr) {
    *result = kPackageInvalid;
    return false;
  }
  std::memset(entry, 0, sizeof *entry);
  // These two names return with length, checksum and digest still zero, and the description file
  // is not opened.
  if (wcscasecmp(section, L"config") == 0) return SetName(entry, L"clagnt.dat");
  if (wcscasecmp(section, L"cainstini") == 0) return SetName(entry, L"clagnt.ini");
  std::wstring text;
  if (!ReadValue(section, L"filename", file, 1, text) || !SetName(entry, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  if (!ReadValue(section, L"filelength", file, 2, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  // Decimal here, unlike the hexadecimal of GetServicePackName: "500" is 500, where the other
  // reader would get 1280.
  entry->length = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
  // Number 4 marks the digest in the log, as in GetServicePackName. No CRC is read, so the entry's
  // checksum stays 0 and suits only the check without it.
  if (!ReadValue(section, L"checksum", file, 4, text)) {
    *result = kPackageNoEntry;
    return false;
  }
  SetDigest(entry, text);
  return true;
}

bool CheckFileConsistency(const WCHAR* file, const PackageEntry* entry, DWORD* result) {
  return Consistency(file, entry, result, true);
}

bool VerifyCheckFileConsistency(const WCHAR* file, const PackageEntry* entry, DWORD* result) {
  return Consistency(file, entry, result, false);
}

}  // namespace buildfetch
