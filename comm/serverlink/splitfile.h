// Cutting a file into numbered parts of a fixed size for an upload in parts. The parts go into a
// new folder beside the source, named "<source name without extension>.000", ".001", ...; they are
// written by at most two threads at a time, each with its own view of the source.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/wintypes.h"

// Splits `source` into parts of `partSize` bytes (the last one shorter). On success `folder`
// (MAX_PATH characters; `folderChars` is not read) receives the parts folder and `count` the number
// of parts; on failure no parts folder is left. A 0-byte source gives an empty folder and 0 parts.
// With `digests`, it also receives each part's MD5, taken while the part was written.
bool SplitFile(const wchar_t* source, int64_t partSize, wchar_t* folder, DWORD folderChars, uint32_t* count,
               std::vector<std::array<unsigned char, 16>>* digests = nullptr);

// Copies `bytes` bytes from the source's current position into a new file `target`; the source is
// closed on every path. The body of a writer thread. With `digest`, the MD5 of the bytes written
// goes there (16 bytes) when the copy succeeds.
bool WriteToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest = nullptr);

// Deletes the files of a parts folder and the folder. False only when a path does not fit.
bool RemovePartFolder(const wchar_t* folder);
