// filestub.dll: classic low-level file calls (numeric open flags, read, write, seek, line input and
// output, names and folders) over the system's file handles. A file is a HANDLE; -1
// (INVALID_HANDLE_VALUE) is a failed open. Names without W take ANSI paths, the W forms wide ones.
#pragma once

#include "platform/wintypes.h"

#define FILESTUB_API extern "C" __attribute__((visibility("default")))

// Open flags.
#define FS_O_WRONLY 0x0001
#define FS_O_RDWR 0x0002
#define FS_O_APPEND 0x0008
#define FS_O_CREAT 0x0100
#define FS_O_TRUNC 0x0200
#define FS_O_BINARY 0x8000  // no effect: every file is binary
// Permission bits: which access other handles may share.
#define FS_S_IREAD 0x0100
#define FS_S_IWRITE 0x0080

FILESTUB_API UINT my_GetTempFileName(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR tempFileName);
// Sets the file's size (a larger one extends it); the result is the position, kept as it was.
FILESTUB_API DWORD my_chsize(HANDLE file, LONG size);
FILESTUB_API void my_close(HANDLE file);
FILESTUB_API BOOL my_copyfile(LPCSTR from, LPCSTR to);
FILESTUB_API BOOL my_copyfilew(LPCWSTR from, LPCWSTR to);
FILESTUB_API int my_createfolder(LPCSTR folder);
FILESTUB_API int my_deletefolder(LPCSTR folder);
FILESTUB_API int my_eof(HANDLE file);
FILESTUB_API DWORD my_filelength(HANDLE file);
// One line into `buffer` (at most `size` - 1 characters and a terminator): reading stops at the
// end of the file or at a byte 0, LF or CR, which is not stored. The characters stored.
FILESTUB_API int my_gets(HANDLE file, int size, char* buffer);
// Origins 0 (start), 1 (current), 2 (end); another origin gives 0 and does not move.
FILESTUB_API DWORD my_lseek(HANDLE file, LONG distance, int origin);
FILESTUB_API HANDLE my_open(LPCSTR path, int flags);
FILESTUB_API HANDLE my_openExW(LPCWSTR path, int flags);
FILESTUB_API HANDLE my_open_create(LPCSTR path, int flags, int permission);
FILESTUB_API HANDLE my_open_createW(LPCWSTR path, int flags, int permission);
FILESTUB_API HANDLE my_openw(LPCWSTR path, int flags, int permission);
// The text without its CR and LF, then CR LF; the characters gone through.
FILESTUB_API int my_puts(HANDLE file, LPCSTR text);
// The same for a wide text, written as UTF-16LE units.
FILESTUB_API int my_putsw(HANDLE file, LPCWSTR text);
FILESTUB_API DWORD my_read(HANDLE file, void* buffer, DWORD bytes);
FILESTUB_API int my_renfile(LPCSTR from, LPCSTR to);
FILESTUB_API DWORD my_tell(HANDLE file);
// Deletes a file, read-only or not.
FILESTUB_API int my_unlink(LPCSTR path);
FILESTUB_API int my_unlinkw(LPCWSTR path);
FILESTUB_API DWORD my_write(HANDLE file, const void* buffer, DWORD bytes);
