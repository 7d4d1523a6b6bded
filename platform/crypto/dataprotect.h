// The system's data protection (CryptProtectData / CryptUnprotectData): a secret is sealed so that
// only this machine (machine scope) or this machine's user (user scope) can open it again, and any
// change to the sealed bytes is detected.
//
// Here the sealing key of a scope is a random 256-bit key kept in the system root, in
// `$AGENT_SYSROOT/protect/` (a folder only its owner may enter; key files only their owner may
// read): `machine.key` for machine scope, `user-<SID>.key` for the system root's one user. A key is
// created on the first protection in its scope; a key file that others may read is not used. The
// cipher is AES-256-GCM; the description and the optional entropy are authenticated with the data,
// so a blob opens only with the same entropy.
//
// Protected blob: "DPB1", scope byte (1 machine, 0 user), 12-byte nonce, description length in
// bytes (32-bit little-endian), the description as UTF-16LE, the cipher text, the 16-byte tag.
#pragma once

#include "platform/wintypes.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
typedef DATA_BLOB* PDATA_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u
#define CRYPTPROTECT_AUDIT 0x10u
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40u

#ifndef NTE_BAD_KEY_STATE
#define NTE_BAD_KEY_STATE 0x8009000Bu
#endif

extern "C" {

// Seals `in` into `out` (local memory: LocalFree). CRYPTPROTECT_LOCAL_MACHINE selects machine
// scope; the other flags and the prompt are accepted, no prompt is ever shown. FALSE with
// ERROR_INVALID_PARAMETER for a null input or output, ERROR_PATH_NOT_FOUND without a system root,
// or the host's error when the key cannot be made.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

// Opens a blob of CryptProtectData; the scope is the blob's own. `description` (optional) receives
// the description in local memory. FALSE with ERROR_INVALID_DATA for a blob that is damaged, was
// changed or sealed with other entropy or another key, NTE_BAD_KEY_STATE when the scope's key is
// missing or readable by others.
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

}  // extern "C"
