// editioninfo: the installed product version and the system-wide names derived from it.
//
// The version lives in the binary file "ver.cnf" beside this library (or in a folder a caller
// names). Nothing is cached: every call opens, checks and reads the file again, so a version
// changed by another process is seen at the next call.
//
// Every export has a narrow form (A: texts in the ANSI code page, UTF-8 here) and a wide form (W).
// On this platform there are no ordinals: importers bind every export by its name, either at link
// time or with GetProcAddress.
#pragma once

#include "platform/wintypes.h"

#define EDITIONINFO_API extern "C" __attribute__((visibility("default")))

// Codes given through the error out-parameter of the version-file exports.
#define EDITIONINFO_ERROR_NONE 0u
#define EDITIONINFO_ERROR_NO_FILE 100u   // the file does not exist when it is opened
#define EDITIONINFO_ERROR_CHECKSUM 101u  // the checksum in the header does not match the file
#define EDITIONINFO_ERROR_READ 104u      // reading or moving within the file failed, or it is short
#define EDITIONINFO_ERROR_WRITE 105u     // writing the file failed

// The product information record. The library stores and returns its four fields unchanged and
// gives them no meaning of its own. Texts hold at most 259 characters and a terminator.
struct PRODUCT_INFOA {
  DWORD dwFirstNumber;
  CHAR szFirstText[MAX_PATH];
  CHAR szSecondText[MAX_PATH];
  DWORD dwSecondNumber;
};

struct PRODUCT_INFOW {
  DWORD dwFirstNumber;
  WCHAR szFirstText[MAX_PATH];
  WCHAR szSecondText[MAX_PATH];
  DWORD dwSecondNumber;
};

// The kinds of name that GetStringByVersion* builds and GetVersionByString* parses.
enum NAME_BY_VERSION_KIND : WORD {
  NAME_BY_VERSION_EVENT = 1,     // "X 10.6"
  NAME_BY_VERSION_MUTEX = 2,     // "X 10.6"
  NAME_BY_VERSION_WINDOW = 3,    // "X 10.6"
  NAME_BY_VERSION_APP_PATH = 4,  // "X.exe" -> "X1006.exe", "X" -> "X106"
  NAME_BY_VERSION_REG_KEY = 5,   // "X 10.6"
  NAME_BY_VERSION_SERVICE = 6,   // "X 10.6"
  NAME_BY_VERSION_FILE = 7,      // as NAME_BY_VERSION_APP_PATH
  NAME_BY_VERSION_FOLDER = 8,    // "X 10.6"
  NAME_BY_VERSION_WEB = 9,       // "X1006", "X10" for 10.0
  NAME_BY_VERSION_USER = 10,     // "X1006", "X1000" for 10.0
};

// ---- The version file ----
// A version pair is two bytes (major, minor); a product version four bytes (version major and
// minor, patch major and minor). `folder` and `file` may be null: the library's own folder and
// "ver.cnf". Every other pointer is required. `error` receives 0 on success and one of the codes
// above when reading or writing the file failed; other failures leave it unchanged.

EDITIONINFO_API BOOL GetProductInfoA(PRODUCT_INFOA* info, DWORD* error);
EDITIONINFO_API BOOL GetProductInfoW(PRODUCT_INFOW* info, DWORD* error);
EDITIONINFO_API BOOL SetProductInfoA(const PRODUCT_INFOA* info, DWORD* error);
EDITIONINFO_API BOOL SetProductInfoW(const PRODUCT_INFOW* info, DWORD* error);

EDITIONINFO_API BOOL GetVersionNumericA(BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error);
EDITIONINFO_API BOOL GetVersionNumericW(BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error);
// "%d.%d" of the version; `chars` counts the terminator.
EDITIONINFO_API BOOL GetVersionStringA(LPSTR text, DWORD chars, DWORD* error);
EDITIONINFO_API BOOL GetVersionStringW(LPWSTR text, DWORD chars, DWORD* error);
EDITIONINFO_API BOOL SetVersionA(const BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error);
EDITIONINFO_API BOOL SetVersionW(const BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error);

EDITIONINFO_API BOOL GetPatchVersionNumericA(BYTE* patch, LPCSTR folder, LPCSTR file, DWORD* error);
EDITIONINFO_API BOOL GetPatchVersionNumericW(BYTE* patch, LPCWSTR folder, LPCWSTR file, DWORD* error);
EDITIONINFO_API BOOL GetPatchVersionStringA(LPSTR text, DWORD chars, DWORD* error);
EDITIONINFO_API BOOL GetPatchVersionStringW(LPWSTR text, DWORD chars, DWORD* error);
EDITIONINFO_API BOOL SetPatchVersionA(const BYTE* patch, LPCSTR folder, LPCSTR file, DWORD* error);
EDITIONINFO_API BOOL SetPatchVersionW(const BYTE* patch, LPCWSTR folder, LPCWSTR file, DWORD* error);

EDITIONINFO_API BOOL GetProductVersionA(BYTE* version, LPCSTR folder, LPCSTR file, DWORD* error);
EDITIONINFO_API BOOL GetProductVersionW(BYTE* version, LPCWSTR folder, LPCWSTR file, DWORD* error);

// ---- Names by version ----
// Each builder writes the name of its kind for `base` and the version pair into `out`, whose size
// `chars` counts the terminator. A name that does not fit fails and leaves a cut text. The first
// six kinds always read the version file of the library's own folder; the others take the optional
// folder and file name as above.

EDITIONINFO_API BOOL GetEventNameByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetEventNameByVersionW(LPCWSTR base, LPWSTR out, int chars);
EDITIONINFO_API BOOL GetMutexNameByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetMutexNameByVersionW(LPCWSTR base, LPWSTR out, int chars);
EDITIONINFO_API BOOL GetWindowNameByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetWindowNameByVersionW(LPCWSTR base, LPWSTR out, int chars);
EDITIONINFO_API BOOL GetRegAppPathByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetRegAppPathByVersionW(LPCWSTR base, LPWSTR out, int chars);
EDITIONINFO_API BOOL GetRegKeyNameByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetRegKeyNameByVersionW(LPCWSTR base, LPWSTR out, int chars);
EDITIONINFO_API BOOL GetServiceNameByVersionA(LPCSTR base, LPSTR out, int chars);
EDITIONINFO_API BOOL GetServiceNameByVersionW(LPCWSTR base, LPWSTR out, int chars);

EDITIONINFO_API BOOL GetFileNameByVersionA(LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file);
EDITIONINFO_API BOOL GetFileNameByVersionW(LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file);
EDITIONINFO_API BOOL GetWebNameByVersionA(LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file);
EDITIONINFO_API BOOL GetWebNameByVersionW(LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file);
EDITIONINFO_API BOOL GetFolderNameByVersionA(LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file);
EDITIONINFO_API BOOL GetFolderNameByVersionW(LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file);
EDITIONINFO_API BOOL GetUserNameByVersionA(LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file);
EDITIONINFO_API BOOL GetUserNameByVersionW(LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file);

// Any kind, with the version file of `folder` and `file`. A kind outside 1 to 10 writes nothing
// and succeeds.
EDITIONINFO_API BOOL GetStringByVersionA(WORD kind, LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file);
EDITIONINFO_API BOOL GetStringByVersionW(WORD kind, LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file);

// Parses the version pair back out of a name of `kind` (the version file is not read). A kind
// outside 1 to 10 writes nothing and succeeds.
EDITIONINFO_API BOOL GetVersionByStringA(WORD kind, LPCSTR name, BYTE* version);
EDITIONINFO_API BOOL GetVersionByStringW(WORD kind, LPCWSTR name, BYTE* version);
