// The transfers' archives: one file packed into a new zip archive (entry named after the file,
// deflated at zlib's default level, 64-bit sizes for large files), and the first entry of an
// archive unpacked into a given file. The zip routines of the agent core do the work; these add the
// server link's log lines.
#pragma once

#include <cstdint>

class PartWriter;

// True when the whole source was packed into a new archive at `archive`.
bool VzZlibCompressSingleFileW(const wchar_t* source, const wchar_t* archive);
// True when the first entry was written whole to `target` (an archive without entries writes
// nothing and is true). Only the target names the output: the entry's stored name places nothing.
bool VzZlibUncompressFirstFileW(const wchar_t* archive, const wchar_t* target);

// The archive VzZlibCompressSingleFileW writes, byte for byte, made while its parts are cut: a file
// longer than one deflate piece is deflated on several cores with the pieces handed on in order as
// they complete, the archive's first part going to `archive` and the rest straight to `parts`. A
// file the parted form does not fit (short, or parts too small to hold the entry's header) is packed
// whole into `archive` as before, `parts` left untouched.
bool VzZlibCompressSingleFileInPartsW(const wchar_t* source, const wchar_t* archive, PartWriter& parts);

namespace serverlink {

// Whether the parted form applies to a file (paths in their narrow form, as the zip routines take
// them): a file longer than one deflate piece, with an entry name, and parts of at least 4 KiB.
bool FitsParts(const char* source, const PartWriter& parts);
// How many threads deflate the pieces (0: the calling thread alone); a negative number restores
// the default (the cores, up to sixteen). The bytes never depend on it.
void SetZipWorkersForTests(int workers);
// Files from this size on are framed by minizip rather than by the parted form's own framing; the
// bytes are the same either way (the default: 0xF0000000, where minizip's 64-bit fields come near).
void SetOwnFramingBelowForTests(uint64_t bytes);
// The parted form itself; `parts` is closed (its last part complete) when it returns.
bool ZipIntoParts(const char* source, const char* archive, PartWriter& parts);

}  // namespace serverlink
