// The system's file functions over the host's file system. Paths are Windows paths, mapped through
// MapPath (case-insensitive, drive letters in the system root, Z: for the host's own tree); every
// host call goes through the HostFs in force, so that tests can inject faults. Handles are objects
// of the handle table and are released with CloseHandle (searches with FindClose). Results and last
// errors are the system's.
//
// Attributes: READONLY of a file is the host's write permission (a file without the owner's write
// bit is read-only); HIDDEN, SYSTEM and ARCHIVE (and READONLY of a folder) are kept in an extended
// attribute of the file, or for the life of the process where the host file system has none. A file
// that never had its attributes set reports ARCHIVE, as a newly created file does on the system.
//
// Paths longer than 259 characters (247 for a new folder) fail with ERROR_FILENAME_EXCED_RANGE
// unless they begin with "\\?\". Share modes are accepted but not enforced: the host lets any
// number of openers read, write and delete.
#pragma once

#include <cstdio>

#include "platform/base/handles.h"
#include "platform/wintypes.h"

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_ALL_ACCESS 0x001F01FFu

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];  // always empty: the host has no short names
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

// Opening and creating. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (for its times).
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with the last error
// ERROR_ALREADY_EXISTS; every other success sets it to 0. The file attributes given are applied
// to a file the call creates or replaces; other flags are accepted. Overlapped I/O is not offered.
extern "C" HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
extern "C" HANDLE CreateFileA(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reading and writing at the handle's position. A read at the end succeeds with 0 bytes; a write
// that fails part way (a full disk) reports the bytes that did reach the file.
extern "C" BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* bytesRead, LPOVERLAPPED overlapped);
extern "C" BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* bytesWritten, LPOVERLAPPED overlapped);

// Without a high part the distance is a signed 32-bit value. A result of INVALID_SET_FILE_POINTER
// is a failure only when the last error is not NO_ERROR (it is set either way).
extern "C" DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
extern "C" BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
extern "C" DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
extern "C" BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
extern "C" BOOL SetEndOfFile(HANDLE file);
extern "C" BOOL FlushFileBuffers(HANDLE file);
// Facts of an open file. Of the classes only FileStandardInfo is offered (others fail with
// ERROR_INVALID_PARAMETER): its link count is 0, and DeletePending set, once the file's last name
// was deleted or taken by another file while the handle stayed open.
enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileStandardInfo = 1 };
struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
extern "C" BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                             DWORD infoBytes);
// A null time, or a zero one, leaves that time as it is.
extern "C" BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
extern "C" BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                            const FILETIME* lastWrite);

// Names in folders. A read-only file cannot be deleted or replaced (ERROR_ACCESS_DENIED).
extern "C" BOOL DeleteFileW(const WCHAR* path);
extern "C" BOOL DeleteFileA(const char* path);
// MoveFileW may copy across devices; MoveFileExW only with MOVEFILE_COPY_ALLOWED (else
// ERROR_NOT_SAME_DEVICE). An existing target needs MOVEFILE_REPLACE_EXISTING (else
// ERROR_ALREADY_EXISTS). MOVEFILE_DELAY_UNTIL_REBOOT records the move (a null target: a deletion)
// for the next restart (platform/base/delayedmove.h).
extern "C" BOOL MoveFileW(const WCHAR* from, const WCHAR* to);
extern "C" BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags);
extern "C" BOOL MoveFileA(const char* from, const char* to);
// Copies the contents, attributes and last-write time; an existing target with failIfExists gives
// ERROR_FILE_EXISTS. A copy that fails part way leaves no target behind.
extern "C" BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL failIfExists);
extern "C" BOOL CopyFileA(const char* from, const char* to, BOOL failIfExists);
extern "C" DWORD GetFileAttributesW(const WCHAR* path);
extern "C" DWORD GetFileAttributesA(const char* path);
// The long form of an existing path. The host keeps no short (8.3) names, so every path is its own
// long form: the path as given. The result is its length without terminator, or the size needed
// with the terminator when the buffer is too small; 0 with the last error when it does not exist.
extern "C" DWORD GetLongPathNameW(const WCHAR* shortPath, WCHAR* longPath, DWORD longPathChars);
extern "C" DWORD GetLongPathNameA(const char* shortPath, char* longPath, DWORD longPathChars);
extern "C" BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes);
extern "C" BOOL SetFileAttributesA(const char* path, DWORD attributes);
extern "C" BOOL CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES security);
extern "C" BOOL CreateDirectoryA(const char* path, LPSECURITY_ATTRIBUTES security);
extern "C" BOOL RemoveDirectoryW(const WCHAR* path);
extern "C" BOOL RemoveDirectoryA(const char* path);
// A temporary file name in `folder`: the folder, a backslash, up to three characters of `prefix`,
// the number in hexadecimal (upper case) and ".TMP". With `unique` 0 the call picks a number whose
// file does not exist yet and creates that file empty; otherwise it only builds the name. The
// result is the number used, 0 on failure (ERROR_BUFFER_OVERFLOW when the name would not fit in
// MAX_PATH characters, which `tempFileName` must hold).
extern "C" UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* tempFileName);
extern "C" UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* tempFileName);

// Searches. The last component may hold the wildcards "*" and "?" (matched as the system does,
// case-insensitively); a folder's listing includes "." and ".." and is sorted by name, ignoring case.
extern "C" HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
extern "C" BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
extern "C" BOOL FindClose(HANDLE search);

// The C runtime's wide open: a host stream over a mapped path. Modes "r", "w", "a" with "+", "b"
// (binary) or "t" (text, the default: "\n" is written as "\r\n" and "\r\n" read as "\n"). In append
// mode every write lands at the end of the file, whoever else appends to it; the position reads 0
// until the first write, as the system's runtime reports it. Failure gives null with errno set.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
extern "C" FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
extern "C" FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int shareFlag);

// An extension of this platform: a file's content replaced whole, for files that several threads
// and processes change (settings, records, the tenant file). The system's programs do this with
// LockFileEx, a temporary file and ReplaceFileW; here one call does it all, with the guarantees
// described in platform/base/file_rewrite.h: writers wait for each other and never lose each
// other's change, readers see the old file or the new one, whole, a new file is readable by its
// owner only and a rewritten one keeps its mode, attributes and creation time.
//
// Under the lock `routine` gets the file's content (null and 0 when there is no file) and answers
// REWRITE_FILE_REPLACE with the new content in *replacement and *replacementBytes (memory it keeps
// until RewriteFileW returns), REWRITE_FILE_KEEP to leave the file as it is (a missing one is not
// created), or REWRITE_FILE_REFUSE to fail with the last error it set (ERROR_INVALID_DATA when it
// set none). With REWRITE_FILE_OWNER_ONLY the file holds secrets: the rewrite leaves it readable by
// its owner only, whatever its mode was. A file larger than `maxBytes` (0: any size) is not read
// (ERROR_INVALID_DATA at the reading step). On failure the file is as it was, no temporary file is
// left, the last error says why and *failedStep (when given) names the step: opening (mapping the
// path, opening or locking the file or its folder), reading, the routine's refusal, or writing the
// new content.
#define REWRITE_FILE_REPLACE 0u
#define REWRITE_FILE_KEEP 1u
#define REWRITE_FILE_REFUSE 2u
#define REWRITE_FILE_OWNER_ONLY 0x00000001u
#define REWRITE_STEP_NONE 0u
#define REWRITE_STEP_OPEN 1u
#define REWRITE_STEP_READ 2u
#define REWRITE_STEP_EDIT 3u
#define REWRITE_STEP_WRITE 4u
typedef DWORD (*REWRITE_FILE_ROUTINE)(const BYTE* content, SIZE_T contentBytes, const BYTE** replacement,
                                      SIZE_T* replacementBytes, void* context);
extern "C" BOOL RewriteFileW(const WCHAR* path, DWORD flags, SIZE_T maxBytes, REWRITE_FILE_ROUTINE routine,
                             void* context, DWORD* failedStep);
