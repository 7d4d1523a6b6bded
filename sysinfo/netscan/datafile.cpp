// The data file's form: a 29-byte header and 1570-byte records, field by field, little-endian.
#include <cstring>

#include "platform/base/textconv.h"
#include "sysinfo/netscan/netscan_impl.h"

namespace netscan {
namespace {

void PutU16(std::string& out, WORD v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, DWORD v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

WORD GetU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

DWORD GetU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// A text field: the text's UTF-16LE form, zero-filled to the field's width. The terminator must fit.
bool PutText(std::string& out, const WCHAR (&field)[SERVER_RECORD_TEXT_CHARS]) {
  BYTE bytes[kTextBytes] = {};
  size_t length = 0;
  while (length < SERVER_RECORD_TEXT_CHARS && field[length] != L'\0') ++length;
  if (length == SERVER_RECORD_TEXT_CHARS) return false;
  if (length > 0 && WideCharToUTF16LE(field, static_cast<int>(length), bytes, kTextBytes - 2) == 0) return false;
  out.append(reinterpret_cast<const char*>(bytes), kTextBytes);
  return true;
}

// A stored text read back: it ends at its first zero unit and never past the field's last
// character, whatever the file holds; a unit that is not valid UTF-16 reads as U+FFFD.
void GetText(const BYTE* p, WCHAR (&field)[SERVER_RECORD_TEXT_CHARS]) {
  size_t out = 0;
  for (size_t i = 0; i < SERVER_RECORD_TEXT_CHARS - 1 && out < SERVER_RECORD_TEXT_CHARS - 1; ++i) {
    const WORD unit = GetU16(p + 2 * i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < SERVER_RECORD_TEXT_CHARS - 1) {
      const WORD low = GetU16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        field[out++] = static_cast<WCHAR>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    field[out++] = (unit >= 0xD800 && unit < 0xE000) ? static_cast<WCHAR>(0xFFFD) : static_cast<WCHAR>(unit);
  }
  field[out] = L'\0';
}

}  // namespace

std::string SerializeHeader(const SYSTEMTIME& time, DWORD count) {
  std::string out;
  PutU32(out, 0);
  out.append("SFILE", 5);
  for (WORD v : {time.wYear, time.wMonth, time.wDayOfWeek, time.wDay, time.wHour, time.wMinute, time.wSecond,
                 time.wMilliseconds}) {
    PutU16(out, v);
  }
  PutU32(out, count);
  return out;
}

bool AppendRecord(std::string& out, const SERVER_RECORD& record) {
  std::string bytes;
  PutU16(bytes, record.wKind);
  if (!PutText(bytes, record.szResName) || !PutText(bytes, record.szDomainName)) return false;
  PutU32(bytes, record.dwMajorVersion);
  PutU32(bytes, record.dwMinorVersion);
  if (!PutText(bytes, record.szOSName)) return false;
  out += bytes;
  return true;
}

void ParseHeader(const BYTE* bytes, SYSTEMTIME& time, DWORD& count) {
  WORD* fields[] = {&time.wYear, &time.wMonth,  &time.wDayOfWeek, &time.wDay,
                    &time.wHour, &time.wMinute, &time.wSecond,    &time.wMilliseconds};
  for (size_t i = 0; i < 8; ++i) *fields[i] = GetU16(bytes + 9 + 2 * i);
  count = GetU32(bytes + 25);
}

void ParseRecord(const BYTE* bytes, SERVER_RECORD& record) {
  record.wKind = GetU16(bytes);
  GetText(bytes + 2, record.szResName);
  GetText(bytes + 522, record.szDomainName);
  record.dwMajorVersion = GetU32(bytes + 1042);
  record.dwMinorVersion = GetU32(bytes + 1046);
  GetText(bytes + 1050, record.szOSName);
}

}  // namespace netscan
