// Zip archives of the agent core: packing a list of files into a new archive under their bare file
// names, extracting every entry of an archive into a folder, extracting the first entry into a
// given file, and the extraction loops with the console's overwrite question. Writing goes through
// minizip with zlib's raw deflate; every file is reached through the platform's path mapping.
//
// Narrow paths are in the ANSI code page (UTF-8 here). Files are copied through fixed buffers
// (16384 bytes when packing, 8192 when extracting); a whole file is never held in memory. Entry
// names that would leave the target folder (absolute, drive-relative or holding "..") are refused.
#pragma once

#include <unzip.h>
#include <zip.h>

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <vector>

// ---- Packing ----

// Packs the first `count` files of the null-terminated list (only the low 16 bits of the count are
// used) into a new archive, replacing any file of that name. A failure leaves no archive behind.
bool ZipFilesW(const wchar_t* const* files, unsigned count, const wchar_t* archive);
bool ZipFileW(const wchar_t* file, const wchar_t* archive);
bool ZipFile(const char* file, const char* archive);

// ---- Extracting ----

// Every entry into `folder`, keeping the folders stored in the names (which must already exist).
// False for an archive without entries; a failure keeps the entries extracted before it.
bool ExtractArchiveW(const wchar_t* archive, const wchar_t* folder);
// The first entry into `target`; an archive without entries gives true and writes nothing.
bool ExtractFirstEntryW(const wchar_t* archive, const wchar_t* target);
bool ExtractFirstEntry(const char* archive, const char* target);

// Every entry of an open archive (see ziparchive::OpenArchive) relative to the current folder, or by
// bare name with `keepNoFolders`. Without `overwriteAll` an existing file is overwritten only after
// a "Y" (or "A" for all) on the console. 0 when every entry was extracted or skipped, else the
// minizip code of the entry that failed.
int ExtractAllEntries(unzFile archive, int keepNoFolders, int overwriteAll, const char* password);
// The entry of that name (ignoring case): 0 extracted, 1 failed, 2 no such entry.
int ExtractNamedEntry(unzFile archive, const char* entryName, int keepNoFolders, int overwriteAll,
                      const char* password);

// ---- The trace file ----

// Appends "hh:mm:ss:TTTTTTTT <text1 in 12> <text2> <message>\r\n" in UTF-16LE to `logPath`, or to
// "minizip.log" in the event-log folder beside the running program (not created here). The int is
// not used. True when the whole line was written.
bool WriteZipLogW(const wchar_t* logPath, int unused, const char* text1, const char* text2, const wchar_t* message);
bool WriteZipLog(const wchar_t* logPath, int unused, const char* text1, const char* text2, const char* message);

namespace ziparchive {

inline constexpr int kWriteBufferSize = 16384;
inline constexpr int kReadBufferSize = 8192;

// A long file is deflated in pieces of kPiece bytes on several cores, each piece primed with the
// last kWindow bytes before it (the window a single deflate would see) and ended on a byte boundary
// with a sync flush, the last one finished: their concatenation is one valid deflate stream, which
// every reader inflates as before. The archive's bytes depend on both sizes.
inline constexpr size_t kPiece = 1u << 20;
inline constexpr size_t kWindow = 32u << 10;

// Whether deflate could shrink the piece by no more than about one percent: its byte values are
// spread almost evenly (coded literals save under a quarter percent) and repeats of four bytes or
// more, within reach of its start or of the `dictionary` before it, cover under 1/128 of it.
// Such a piece is stored, as zlib would store most of it, without zlib's search for matches.
bool LooksIncompressible(const unsigned char* in, size_t size, const unsigned char* dictionary, size_t dictionarySize);

// Deflates `size` bytes at `in` as one such piece into `out`: `dictionary` the bytes just before it
// (none for the first), `last` whether it ends the stream. False when zlib failed.
bool DeflateStreamPiece(const unsigned char* in, size_t size, const unsigned char* dictionary, size_t dictionarySize,
                        int level, bool last, std::vector<unsigned char>& out);

// One archive being written.
struct ZIP_WRITER {
  zipFile archive;
  int bufferSize;
  void* buffer;
  int overwriteMode;  // 1 when the archive file already existed; it is created anew either way
  int level;          // zlib's default compression
};

bool ZipWriterOpen(ZIP_WRITER* writer, const char* archivePath);
bool ZipWriterAddFile(ZIP_WRITER* writer, const char* filePath);
// Writes the central directory and frees the buffer; false when the archive could not be finished.
bool ZipWriterClose(ZIP_WRITER* writer);

// Archives opened and created through the platform's files (null on failure).
unzFile OpenArchive(const char* path);
// Whether the file is a well-formed archive without entries (only its end record), which minizip
// does not open.
bool IsEmptyArchive(const char* path);
zipFile CreateArchive(const char* path);

// The entry under the archive's cursor into `target`; a minizip code (0 for success).
int ExtractCurrentEntryToFile(unzFile archive, const char* password, const char* target);
// The first entry into `target`; 0 also for an archive without entries.
int ExtractFirstEntryTo(unzFile archive, const char* password, const char* target);
// The entry under the cursor, relative to the current folder, with the overwrite question.
int ExtractCurrentEntry(unzFile archive, int* keepNoFolders, int* overwriteAll, const char* password);

// Where the overwrite question reads its answers (the console's input unless a test sets another).
void SetAnswerInput(FILE* input);

// Whether an entry name stays inside the folder it is extracted to: relative, without a drive or
// stream colon, and without a ".." component.
bool IsContainedEntryName(const char* name);

// A wide path as the narrow run-time functions take it: its short form where the system has one,
// in the ANSI code page, into a zero-filled buffer of MAX_PATH bytes. False when it does not fit.
bool NarrowPath(const wchar_t* path, char* out);

// File helpers on narrow paths.
FILE* OpenFile(const char* path, const wchar_t* mode);  // the C runtime's modes ("rb", "wb")
bool GetFileDosTime(const char* path, uint32_t* dosDateTime);
bool IsLargeFile(const char* path);
bool FileExists(const char* path);
// zlib's CRC-32 of the file read through `buffer`: 0, or -1 on a read error (with the CRC so far).
int GetFileCrc32(const char* path, void* buffer, unsigned long bufferSize, unsigned long* crc);
void SetFileDateFromDos(const char* path, uint32_t dosDateTime);
int MakeDirectory(const char* path);      // 0 or -1
int MakeDirectoryPath(const char* path);  // 1 made, 0 failed, -104 no memory

}  // namespace ziparchive
