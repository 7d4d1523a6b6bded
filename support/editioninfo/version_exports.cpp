// The exports that read and rewrite the version, the patch version, the product version and the
// product information of the version file.
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "support/editioninfo/editioninfo.h"
#include "support/editioninfo/text.h"
#include "support/editioninfo/vercnf.h"
#include "support/editioninfo/version_file.h"

namespace editioninfo {
namespace {

// Reads the record, reporting a failure's code to the caller.
bool ReadRecord(const std::string& path, VERSIONCNF_STRUCT& record, DWORD* error) {
  const VerCnfStatus status = ReadVersionRecord(path, record);
  if (!status.ok) *error = status.code;
  return status.ok;
}

// Changes the record under the writers' lock, reporting the outcome's code to the caller.
bool UpdateRecord(const std::string& path, const RecordChange& change, DWORD* error) {
  const VerCnfStatus status = UpdateVersionRecord(path, change);
  *error = status.ok ? EDITIONINFO_ERROR_NONE : status.code;
  return status.ok;
}

// Copies `count` bytes of the record from `at` (the version pair, the patch pair or both).
template <class Ch>
bool GetBytes(size_t at, size_t count, BYTE* out, const Ch* folder, const Ch* file, DWORD* error) {
  if (out == nullptr || error == nullptr) return false;
  std::memset(out, 0, count);
  std::string path;
  if (!VersionFilePathOf(folder, file, path) || !PathExists(path)) return false;
  VERSIONCNF_STRUCT record;
  if (!ReadRecord(path, record, error)) return false;
  std::memcpy(out, record.bytes + at, count);
  *error = EDITIONINFO_ERROR_NONE;
  return true;
}

// Rewrites one pair of the record; every other byte of the file stays as it was.
template <class Ch>
bool SetPair(size_t at, const BYTE* pair, const Ch* folder, const Ch* file, DWORD* error) {
  if (pair == nullptr || error == nullptr) return false;
  std::string path;
  if (!VersionFilePathOf(folder, file, path) || !PathExists(path)) return false;
  return UpdateRecord(
      path,
      [&](VERSIONCNF_STRUCT& record) {
        record.bytes[at] = pair[0];
        record.bytes[at + 1] = pair[1];
        return true;
      },
      error);
}

// "%d.%d" of a pair of the module folder's file.
template <class Ch>
bool GetPairText(size_t at, Ch* text, DWORD chars, DWORD* error) {
  if (text == nullptr || chars == 0 || error == nullptr) return false;
  std::string path;
  if (!VersionFilePath(nullptr, nullptr, path)) return false;
  VERSIONCNF_STRUCT record;
  if (!ReadRecord(path, record, error)) return false;
  const std::wstring value = std::to_wstring(record.bytes[at]) + L"." + std::to_wstring(record.bytes[at + 1]);
  if (!PutText(value, text, chars)) return false;
  *error = EDITIONINFO_ERROR_NONE;
  return true;
}

// A text field of the record: UTF-16LE up to its terminator, which must lie within the field.
bool FieldText(const VERSIONCNF_STRUCT& record, size_t at, std::wstring& text) {
  const BYTE* field = record.bytes + at;
  size_t bytes = 0;
  while (bytes < kTextBytes && (field[bytes] != 0 || field[bytes + 1] != 0)) bytes += 2;
  if (bytes == kTextBytes) return false;
  return ConvertUTF16LEToWide(std::string_view(reinterpret_cast<const char*>(field), bytes), text);
}

// Stores a text as UTF-16LE with its terminator; the rest of the field is cleared so that no piece
// of an earlier, longer text stays behind.
bool SetFieldText(VERSIONCNF_STRUCT& record, size_t at, std::wstring_view text) {
  std::string utf16;
  if (Utf16Units(text) > kMaxText || !ConvertWideToUTF16LE(text, utf16)) return false;
  std::memset(record.bytes + at, 0, kTextBytes);
  std::memcpy(record.bytes + at, utf16.data(), utf16.size());
  return true;
}

// A text of the caller's record, which must end within its MAX_PATH units.
bool InfoText(const char (&field)[MAX_PATH], std::wstring& text) {
  const size_t n = strnlen(field, MAX_PATH);
  return n < MAX_PATH && ConvertUTF8ToWideExact(std::string_view(field, n), text);
}

bool InfoText(const wchar_t (&field)[MAX_PATH], std::wstring& text) {
  const size_t n = wcsnlen(field, MAX_PATH);
  if (n == MAX_PATH) return false;
  text.assign(field, n);
  return true;
}

template <class Info>
bool GetInfo(Info* info, DWORD* error) {
  if (info == nullptr || error == nullptr) return false;
  std::memset(info, 0, sizeof(Info));
  std::string path;
  if (!VersionFilePath(nullptr, nullptr, path)) return false;
  VERSIONCNF_STRUCT record;
  if (!ReadRecord(path, record, error)) return false;
  std::wstring first;
  std::wstring second;
  if (!FieldText(record, kFirstTextAt, first) || !FieldText(record, kSecondTextAt, second)) return false;
  Info result{};
  result.dwFirstNumber = GetRecordDword(record, kFirstNumberAt);
  result.dwSecondNumber = GetRecordDword(record, kSecondNumberAt);
  if (!PutText(first, result.szFirstText, MAX_PATH) || !PutText(second, result.szSecondText, MAX_PATH)) {
    return false;
  }
  *info = result;
  *error = EDITIONINFO_ERROR_NONE;
  return true;
}

template <class Info>
bool SetInfo(const Info* info, DWORD* error) {
  if (info == nullptr || error == nullptr) return false;
  std::wstring first;
  std::wstring second;
  if (!InfoText(info->szFirstText, first) || !InfoText(info->szSecondText, second)) return false;
  std::string path;
  if (!VersionFilePath(nullptr, nullptr, path)) return false;
  bool textsFit = true;
  const VerCnfStatus status = UpdateVersionRecord(path, [&](VERSIONCNF_STRUCT& record) {
    textsFit = SetFieldText(record, kFirstTextAt, first) && SetFieldText(record, kSecondTextAt, second);
    SetRecordDword(record, kFirstNumberAt, info->dwFirstNumber);
    SetRecordDword(record, kSecondNumberAt, info->dwSecondNumber);
    return textsFit;
  });
  if (!textsFit) return false;  // a text that does not fit the record has no code of its own
  *error = status.ok ? EDITIONINFO_ERROR_NONE : status.code;
  return status.ok;
}

}  // namespace
}  // namespace editioninfo

using namespace editioninfo;

BOOL GetProductInfoA(PRODUCT_INFOA* info, DWORD* error) {
  return NoThrow([&] { return GetInfo(info, error); });
}
BOOL GetProductInfoW(PRODUCT_INFOW* info, DWORD* error) {
  return NoThrow([&] { return GetInfo(info, error); });
}
BOOL SetProductInfoA(const PRODUCT_INFOA* info, DWORD* error) {
  return NoThrow([&] { return SetInfo(info, error); });
}
BOOL SetProductInfoW(const PRODUCT_INFOW* info, DWORD* error) {
  return NoThrow([&] { return SetInfo(info, error); });
}

BOOL GetVersionNumericA(BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kVersionAt, 2, version, folder, file, error); });
}
BOOL GetVersionNumericW(BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kVersionAt, 2, version, folder, file, error); });
}
BOOL GetVersionStringA(LPSTR text, DWORD chars, DWORD* error) {
  return NoThrow([&] { return GetPairText(kVersionAt, text, chars, error); });
}
BOOL GetVersionStringW(LPWSTR text, DWORD chars, DWORD* error) {
  return NoThrow([&] { return GetPairText(kVersionAt, text, chars, error); });
}
BOOL SetVersionA(const BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error) {
  return NoThrow([&] { return SetPair(kVersionAt, version, folder, file, error); });
}
BOOL SetVersionW(const BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error) {
  return NoThrow([&] { return SetPair(kVersionAt, version, folder, file, error); });
}

BOOL GetPatchVersionNumericA(BYTE* patch, LPCSTR folder, LPCSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kPatchAt, 2, patch, folder, file, error); });
}
BOOL GetPatchVersionNumericW(BYTE* patch, LPCWSTR folder, LPCWSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kPatchAt, 2, patch, folder, file, error); });
}
BOOL GetPatchVersionStringA(LPSTR text, DWORD chars, DWORD* error) {
  return NoThrow([&] { return GetPairText(kPatchAt, text, chars, error); });
}
BOOL GetPatchVersionStringW(LPWSTR text, DWORD chars, DWORD* error) {
  return NoThrow([&] { return GetPairText(kPatchAt, text, chars, error); });
}
BOOL SetPatchVersionA(const BYTE* patch, LPCSTR folder, LPCSTR file, DWORD* error) {
  return NoThrow([&] { return SetPair(kPatchAt, patch, folder, file, error); });
}
BOOL SetPatchVersionW(const BYTE* patch, LPCWSTR folder, LPCWSTR file, DWORD* error) {
  return NoThrow([&] { return SetPair(kPatchAt, patch, folder, file, error); });
}

// The four bytes from the version major to the patch minor, in record order.
BOOL GetProductVersionA(BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kVersionAt, 4, version, folder, file, error); });
}
BOOL GetProductVersionW(BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error) {
  return NoThrow([&] { return GetBytes(kVersionAt, 4, version, folder, file, error); });
}
