// The registry of the simulated machine.
//
// The store is one SQLite database in the system root, `$AGENT_SYSROOT/registry.db`, shared by every
// process of that root (WAL journal, busy time-out, short transactions). Each process keeps one
// connection per system root and opens a new one when AGENT_SYSROOT changes. The store and its
// side files are readable by their owning account only.
//
// Hives: HKEY_LOCAL_MACHINE and HKEY_USERS are the two stored roots. The other predefined keys are
// places inside them, as on the system itself:
//   HKEY_CURRENT_USER   = HKEY_USERS\<kCurrentUserSid> (the system root's one interactive user)
//   HKEY_CLASSES_ROOT   = HKEY_LOCAL_MACHINE\SOFTWARE\Classes
//   HKEY_CURRENT_CONFIG = HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current
// They are created on first use. "CurrentControlSet" is an ordinary key here, not a link.
//
// Names of keys and values compare case-insensitively and keep the case they were created with.
// Subkeys enumerate in the order of their upper-cased names, values in the order they were first
// written, as the system does.
//
// String values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are stored as UTF-16LE, exactly the units the
// caller passed (terminators included when the caller included them). The W functions take and give
// them as WCHAR arrays, so their sizes count bytes of the in-memory WCHAR (4 bytes here); the A
// functions take and give UTF-8. Every other type is stored as the bytes given.
//
// Registry views: the programs of this platform are native 64-bit processes, so without a view flag
// a key is opened in the 64-bit view. KEY_WOW64_32KEY on a 64-bit machine (the identity's
// PROCESSOR_ARCHITECTURE is not "x86") redirects HKEY_LOCAL_MACHINE\SOFTWARE (and everything below
// it) to HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node; SOFTWARE\Classes and SOFTWARE\WOW6432Node itself
// are shared between the views, and nothing outside HKLM\SOFTWARE is redirected. A handle already
// below SOFTWARE keeps the side it was opened on. On a 32-bit machine the view flags are ignored.
//
// Handles are objects of the process's handle table; RegCloseKey releases them. A handle whose key
// has been deleted answers ERROR_KEY_DELETED. Access rights are checked per handle: a value is read
// only through a handle with KEY_QUERY_VALUE, written or deleted only with KEY_SET_VALUE, subkeys
// are listed only with KEY_ENUMERATE_SUB_KEYS and created only with KEY_CREATE_SUB_KEY.
// REG_OPTION_VOLATILE keys are kept like any other key.
#pragma once

#include <string>

#include "platform/wintypes.h"

typedef DWORD REGSAM;
typedef DWORD ACCESS_MASK;

// The predefined keys carry the system's values (sign-extended, as 64-bit programs see them).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003u))))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000005u))))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Access rights of keys.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x20019u
#define KEY_EXECUTE 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

// Options and dispositions of RegCreateKeyEx.
#define REG_OPTION_RESERVED 0x0000u
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_OPTION_CREATE_LINK 0x0002u
#define REG_OPTION_BACKUP_RESTORE 0x0004u
#define REG_OPTION_OPEN_LINK 0x0008u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Restrictions and flags of RegGetValue.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_SUBKEY_WOW6464KEY 0x00010000u
#define RRF_SUBKEY_WOW6432KEY 0x00020000u
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

// Error codes of the registry functions that the common list does not carry.
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010L
#endif
#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif

namespace plat {

// The SID under HKEY_USERS that HKEY_CURRENT_USER stands for.
inline constexpr const wchar_t* kCurrentUserSid = L"S-1-5-21-3623811015-3361044348-30300820-1001";

// The host path of the registry store of the system root in force, or empty without a system root.
std::string RegistryStorePath();

}  // namespace plat

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, LPVOID data,
                     LPDWORD dataBytes);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// The shell's form of a tree delete: the subkey and everything below it.
DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey);

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                         LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, FILETIME* lastWriteTime);

}  // extern "C"

// The one holder of an open key, for the layer and the system's code alike: owns one key handle and
// closes it with RegCloseKey at the end of its scope. `out()` is where an open or create call stores
// the handle; a handle held already is closed first, so one holder can be reused.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  ~RegKey() { reset(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  HKEY* out() {
    reset();
    return &key_;
  }
  HKEY get() const { return key_; }
  void reset(HKEY key = nullptr);

 private:
  HKEY key_ = nullptr;
};

namespace plat {
using ::RegKey;
}  // namespace plat
