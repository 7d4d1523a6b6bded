// The transfers' archives: one file packed into a new zip archive (entry named after the file,
// deflated at zlib's default level, 64-bit sizes for large files), and the first entry of an
// archive unpacked into a given file. The zip routines of the agent core do the work; these add the
// server link's log lines.
#pragma once

// True when the whole source was packed into a new archive at `archive`.
bool VzZlibCompressSingleFileW(const wchar_t* source, const wchar_t* archive);
// True when the first entry was written whole to `target` (an archive without entries writes
// nothing and is true). Only the target names the output: the entry's stored name places nothing.
bool VzZlibUncompressFirstFileW(const wchar_t* archive, const wchar_t* target);
