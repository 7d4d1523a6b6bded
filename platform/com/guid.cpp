/*
 * Defines the shared null and COM interface identifiers and converts GUIDs between their fields, a
 * 16-byte form in text order, and the braced text. Both text directions use the same two position
 * tables, so writing and reading cannot disagree about the layout. Reading goes through one
 * parser, and its two callers differ just in the error code they return for malformed text. New
 * GUIDs are made as 16 random bytes with the version and variant bits forced, then packed by the
 * same helper the parser uses.
 */
#include "platform/com/guid.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/com/dispatch.h"

extern "C" {
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The extern declaration in dispatch.h gives this constant external linkage. Without that include,
// a const defined here would be local to this source file.
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}  // extern "C"

namespace {

// 38, which is also the index of the terminator.
constexpr int kGuidChars = CHARS_IN_GUID - 1;
// Where each of the 16 bytes' two digits start in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", in the
// order of the fields (Data1 from its high byte down, then Data2, Data3, Data4).
constexpr int kDigitAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr int kDashAt[4] = {9, 14, 19, 24};

int HexValue(OLECHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The bytes in text order; Data1..Data3 are numbers, so their bytes come most significant first.
void ToBytes(const GUID& guid, BYTE (&bytes)[16]) {
  // Data1 0x0123ABCD gives the bytes 01 23 AB CD, whatever the machine's byte order.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(guid.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<BYTE>(guid.Data2 >> 8);
  bytes[5] = static_cast<BYTE>(guid.Data2);
  bytes[6] = static_cast<BYTE>(guid.Data3 >> 8);
  bytes[7] = static_cast<BYTE>(guid.Data3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
}

// The exact inverse of ToBytes.
GUID FromBytes(const BYTE (&bytes)[16]) {
  GUID guid{};
  for (int i = 0; i < 4; ++i) guid.Data1 = (guid.Data1 << 8) | bytes[i];
  guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

bool Parse(LPCOLESTR text, GUID& guid) {
  // Proves that 38 characters are present before the fixed positions below are read. Index 38 is
  // then at worst the terminator, so a short text is never read past its end.
  for (int i = 0; i < kGuidChars; ++i) {
    if (text[i] == L'\0') return false;
  }
  if (text[0] != L'{' || text[kGuidChars - 1] != L'}' || text[kGuidChars] != L'\0') return false;
  for (int at : kDashAt) {
    if (text[at] != L'-') return false;
  }
  BYTE bytes[16];
  for (int i = 0; i < 16; ++i) {
    const int high = HexValue(text[kDigitAt[i]]);
    const int low = HexValue(text[kDigitAt[i] + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<BYTE>(high << 4 | low);
  }
  // Assigned after every check has passed, so a malformed text leaves the caller's GUID as it was.
  guid = FromBytes(bytes);
  return true;
}

}  // namespace

extern "C" int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars) {
  if (text == nullptr || chars < CHARS_IN_GUID) return 0;
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  BYTE bytes[16];
  ToBytes(guid, bytes);
  text[0] = L'{';
  for (int at : kDashAt) text[at] = L'-';
  for (int i = 0; i < 16; ++i) {
    text[kDigitAt[i]] = kDigits[bytes[i] >> 4];
    text[kDigitAt[i] + 1] = kDigits[bytes[i] & 0xF];
  }
  text[kGuidChars - 1] = L'}';
  text[kGuidChars] = L'\0';
  return CHARS_IN_GUID;
}

extern "C" HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *clsid = CLSID_NULL;
    return NOERROR;
  }
  return Parse(text, *clsid) ? NOERROR : CO_E_CLASSSTRING;
}

extern "C" HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *iid = IID_NULL;
    return S_OK;
  }
  return Parse(text, *iid) ? S_OK : E_INVALIDARG;
}

extern "C" HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  BYTE bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
    // call stopped.
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero count also ends the loop, which could otherwise run forever.
    if (n <= 0) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    got += static_cast<size_t>(n);
  }
  // Byte 6 is the high byte of Data3: 0xFF becomes 0x4F. Byte 8 is Data4[0]: 0xFF becomes 0xBF.
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  *guid = FromBytes(bytes);
  return S_OK;
}
