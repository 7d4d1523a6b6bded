// Cutting a file into numbered parts of a fixed size for an upload in parts. The parts go into a
// new folder beside the source, named "<source name without extension>.000", ".001", ...; they are
// written by at most two threads at a time, each with its own view of the source.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/wintypes.h"

// Splits `source` into parts of `partSize` bytes (the last one shorter). On success `folder`
// (MAX_PATH characters; `folderChars` is not read) receives the parts folder and `count` the number
// of parts; on failure no parts folder is left. A 0-byte source gives an empty folder and 0 parts.
bool SplitFile(const wchar_t* source, int64_t partSize, wchar_t* folder, DWORD folderChars, uint32_t* count);

// Copies `bytes` bytes from the source's current position into a new file `target`; the source is
// closed on every path. The body of a writer thread.
bool WriteToFile(FILE* source, const wchar_t* target, int64_t bytes);

// Deletes the files of a parts folder and the folder. False only when a path does not fit.
bool RemovePartFolder(const wchar_t* folder);
