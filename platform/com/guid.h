// Class and interface identifiers: 128-bit GUIDs, compared by value, with their braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "platform/com/hresult.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
typedef GUID CLSID;
typedef GUID IID;
typedef CLSID* LPCLSID;
typedef IID* LPIID;
typedef const GUID& REFGUID;
typedef const CLSID& REFCLSID;
typedef const IID& REFIID;

// Identifiers are data defined once in a library and declared here, never inline variables: those
// would pin every module that uses one in memory for good (the loader cannot unload a module that
// defines a process-unique symbol), so FreeLibrary would no longer withdraw the module's classes.
extern "C" const GUID GUID_NULL;
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// The braced text form takes 38 characters and a terminator.
#define CHARS_IN_GUID 39

extern "C" {

// Writes the braced, upper-case text form. The characters written with the terminator (39); 0 when
// the buffer is smaller than that (nothing written) or null.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);

// Reads the braced text form, hexadecimal digits of either case. A null text gives CLSID_NULL.
// Anything else: CO_E_CLASSSTRING (the CLSID untouched).
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// The same for an interface identifier; a malformed text gives E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

// A new random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);

}  // extern "C"
