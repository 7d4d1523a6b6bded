/*
 * Offers file calls in the style of the C runtime on top of Win32 handles. An open turns its flags
 * and permission into access, disposition and sharing, creates the handle and, for append, moves
 * to the end. The other calls work on that handle and share its file pointer, so reads, writes,
 * seeks and line calls affect one another's position. Results follow several conventions: 0 or -1
 * for folder, rename and delete calls, a BOOL for copies, a count or position for the rest of the
 * data calls.
 */
#include "deploy/libs/filestub/filestub.h"

#include <cwchar>
#include <string>

#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/textconv.h"

namespace {

// The defaults are what an open without flags or permission gets: read an existing file, shared
// with nobody.
struct OpenMode {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD share = 0;
};

// The open flags as the file call's access, disposition and sharing. The sharing is handed on as
// asked; the host does not enforce it between handles.
OpenMode ModeOf(int flags, int permission) {
  OpenMode m;
  if ((flags & FS_O_CREAT) != 0) {
    m.disposition = OPEN_ALWAYS;
    m.access = GENERIC_READ | GENERIC_WRITE;
  }
  // Tested after FS_O_CREAT so that it wins when both are set: the file is then created or
  // emptied, not just opened.
  if ((flags & FS_O_TRUNC) != 0) {
    m.disposition = CREATE_ALWAYS;
    m.access |= GENERIC_WRITE;
  }
  if ((flags & FS_O_RDWR) != 0) m.access |= GENERIC_READ | GENERIC_WRITE;
  // Access is only ever added, so a write-only open can still read.
  if ((flags & FS_O_WRONLY) != 0) m.access |= GENERIC_WRITE;
  if ((permission & FS_S_IREAD) != 0) m.share |= FILE_SHARE_READ;
  if ((permission & FS_S_IWRITE) != 0) m.share |= FILE_SHARE_WRITE;
  return m;
}

// The move to the end happens once, at the open; a later seek moves the place of the next write. A
// failed open passes through unchanged.
HANDLE Opened(HANDLE file, int flags) {
  if (file != INVALID_HANDLE_VALUE && (flags & FS_O_APPEND) != 0) SetFilePointer(file, 0, nullptr, FILE_END);
  return file;
}

// Comparing the count covers a failed write and a short one alike.
bool WriteAll(HANDLE file, const void* bytes, DWORD count) {
  DWORD written = 0;
  WriteFile(file, bytes, count, &written, nullptr);
  return written == count;
}

int Result(BOOL ok) { return ok ? 0 : -1; }

}  // namespace

FILESTUB_API UINT my_GetTempFileName(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  return GetTempFileNameA(folder, prefix, unique, tempFileName);
}

// The end of a file is set at the file pointer, so the pointer is moved there and then put back.
// With the pointer at 10, cutting 100 bytes to 40 returns 10, the restored position and not the
// new size. Growing a file works the same way.
FILESTUB_API DWORD my_chsize(HANDLE file, LONG size) {
  const DWORD position = SetFilePointer(file, 0, nullptr, FILE_CURRENT);
  SetFilePointer(file, size, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  return SetFilePointer(file, static_cast<LONG>(position), nullptr, FILE_BEGIN);
}

FILESTUB_API void my_close(HANDLE file) {
  // Lets a caller pass on the result of a failed open without checking it.
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// FALSE lets the copy replace an existing target.
FILESTUB_API BOOL my_copyfile(LPCSTR from, LPCSTR to) { return CopyFileA(from, to, FALSE); }

FILESTUB_API BOOL my_copyfilew(LPCWSTR from, LPCWSTR to) { return CopyFileW(from, to, FALSE); }

FILESTUB_API int my_createfolder(LPCSTR folder) { return Result(CreateDirectoryA(folder, nullptr)); }

FILESTUB_API int my_deletefolder(LPCSTR folder) { return Result(RemoveDirectoryA(folder)); }

// Compares positions and reads nothing, so an empty file is at its end at once.
FILESTUB_API int my_eof(HANDLE file) {
  const DWORD position = SetFilePointer(file, 0, nullptr, FILE_CURRENT);
  return position == GetFileSize(file, nullptr) ? 1 : 0;
}

FILESTUB_API DWORD my_filelength(HANDLE file) { return GetFileSize(file, nullptr); }

// Reads byte by byte so that the file pointer stops right behind what was used. The character that
// ends the line is consumed but not stored. With size 4 the line "hello" gives "hel", and the next
// call gives "lo"; the last place is kept for the terminator.
FILESTUB_API int my_gets(HANDLE file, int size, char* buffer) {
  // The size bounds what is stored: a longer line is left for the next call.
  if (buffer == nullptr || size <= 0) return 0;
  int stored = 0;
  while (stored < size - 1) {
    char c = 0;
    DWORD read = 0;
    if (!ReadFile(file, &c, 1, &read, nullptr) || read == 0) break;
    if (c == '\0' || c == '\n' || c == '\r') break;
    buffer[stored++] = c;
  }
  buffer[stored] = '\0';
  return stored;
}

// Origins 0, 1 and 2 count from the start, the current position and the end, as in the C runtime.
// Any other origin moves nothing and returns 0.
FILESTUB_API DWORD my_lseek(HANDLE file, LONG distance, int origin) {
  switch (origin) {
    case 0:
      return SetFilePointer(file, distance, nullptr, FILE_BEGIN);
    case 1:
      return SetFilePointer(file, distance, nullptr, FILE_CURRENT);
    case 2:
      return SetFilePointer(file, distance, nullptr, FILE_END);
    default:
      return 0;
  }
}

FILESTUB_API HANDLE my_open(LPCSTR path, int flags) { return my_open_create(path, flags, FS_S_IREAD); }

FILESTUB_API HANDLE my_openExW(LPCWSTR path, int flags) { return my_open_createW(path, flags, FS_S_IREAD); }

FILESTUB_API HANDLE my_open_create(LPCSTR path, int flags, int permission) {
  const OpenMode m = ModeOf(flags, permission);
  return Opened(CreateFileA(path, m.access, m.share, nullptr, m.disposition, FILE_ATTRIBUTE_NORMAL, nullptr), flags);
}

FILESTUB_API HANDLE my_open_createW(LPCWSTR path, int flags, int permission) {
  const OpenMode m = ModeOf(flags, permission);
  return Opened(CreateFileW(path, m.access, m.share, nullptr, m.disposition, FILE_ATTRIBUTE_NORMAL, nullptr), flags);
}

FILESTUB_API HANDLE my_openw(LPCWSTR path, int flags, int permission) {
  return my_open_createW(path, flags, permission);
}

// Writes one line: line breaks inside the text are dropped and a single CR LF is added. The result
// counts the characters passed, dropped ones included, so "a\nb" writes "ab" with its line end and
// returns 3. A failed write stops the count at that character.
FILESTUB_API int my_puts(HANDLE file, LPCSTR text) {
  if (text == nullptr) return 0;
  int handled = 0;
  for (; text[handled] != '\0'; ++handled) {
    const char c = text[handled];
    if (c == '\r' || c == '\n') continue;
    if (!WriteAll(file, &c, 1)) break;
  }
  WriteAll(file, "\r\n", 2);
  return handled;
}

FILESTUB_API int my_putsw(HANDLE file, LPCWSTR text) {
  if (text == nullptr) return 0;
  // Files keep wide text as UTF-16LE; a character outside the basic plane is two units.
  std::string units;
  const int length = static_cast<int>(std::wcslen(text));
  if (length > 0) {
    // The first call only measures and the second fills the buffer; nothing has been written to
    // the file if either fails.
    const int bytes = WideCharToUTF16LE(text, length, nullptr, 0);
    if (bytes <= 0) return 0;
    units.resize(static_cast<size_t>(bytes));
    if (WideCharToUTF16LE(text, length, reinterpret_cast<BYTE*>(units.data()), bytes) != bytes) return 0;
  }
  int handled = 0;
  for (; static_cast<size_t>(handled) * 2 < units.size(); ++handled) {
    const char* unit = units.data() + handled * 2;
    // The low byte comes first, and both bytes must be checked: U+010A is stored as 0A 01 and
    // would otherwise be dropped as a line feed.
    if ((unit[0] == '\r' || unit[0] == '\n') && unit[1] == '\0') continue;
    if (!WriteAll(file, unit, 2)) break;
  }
  // CR and LF as two-byte units; the length is given because the text contains zero bytes.
  WriteAll(file, "\r\0\n\0", 4);
  return handled;
}

FILESTUB_API DWORD my_read(HANDLE file, void* buffer, DWORD bytes) {
  DWORD read = 0;
  ReadFile(file, buffer, bytes, &read, nullptr);
  return read;
}

FILESTUB_API int my_renfile(LPCSTR from, LPCSTR to) { return Result(MoveFileA(from, to)); }

FILESTUB_API DWORD my_tell(HANDLE file) { return SetFilePointer(file, 0, nullptr, FILE_CURRENT); }

// A read-only file can't be deleted, so its attributes are reset first. That result is ignored,
// since the deletion itself tells whether it worked.
FILESTUB_API int my_unlink(LPCSTR path) {
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  return Result(DeleteFileA(path));
}

FILESTUB_API int my_unlinkw(LPCWSTR path) {
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  return Result(DeleteFileW(path));
}

// Returns the bytes really written; a caller has to compare them with what it asked for to notice
// a failure.
FILESTUB_API DWORD my_write(HANDLE file, const void* buffer, DWORD bytes) {
  DWORD written = 0;
  WriteFile(file, buffer, bytes, &written, nullptr);
  return written;
}
