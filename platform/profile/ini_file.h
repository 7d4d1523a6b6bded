// Profile files on the host: where a file name leads, reading a file whole, and replacing a file
// atomically under the writers' lock.
//
// Readers take no lock: a writer never changes a file in place but replaces it through the shared
// rewrite (platform/base/file_rewrite.h), so a reader sees either the old file or the new one,
// whole. Writers exclude each other (threads and processes alike) and re-read the file under the
// lock, so two writers of different keys never lose each other's change. A new file is readable
// by its owner only (settings files hold credentials); a rewritten one keeps its mode.
#pragma once

#include <functional>
#include <string>

#include "platform/profile/ini_document.h"
#include "platform/profile/ini_rewriter.h"
#include "platform/wintypes.h"

namespace plat::profile {

// The host path of a profile file: a null name is "win.ini", and a bare file name (no folder, no
// drive) lives in the Windows folder. False with the last error set when the path cannot be mapped.
bool ResolveProfilePath(const WCHAR* fileName, std::string& hostPath);

// The whole file. False with the last error set when it is missing (ERROR_FILE_NOT_FOUND) or
// cannot be read.
bool ReadProfileFile(const std::string& hostPath, std::string& bytes);

// The whole file a profile file name leads to: ResolveProfilePath and ReadProfileFile in one, with
// the file opened at once when its name is spelled as on disk.
bool ReadProfile(const WCHAR* fileName, std::string& bytes);

// Applies `edit` to the file's current content under the writers' lock and, when the edit changed
// anything, replaces the file with the result. A missing file reads as an empty ANSI document and
// is created only when the edit adds something. `edit` returns false (with the last error set) to
// refuse. On failure the old file is left as it was and the last error says why.
using ProfileEdit = std::function<bool(const IniDocument& doc, IniRewriter& rewriter)>;
bool RewriteProfileFile(const std::string& hostPath, const ProfileEdit& edit);

}  // namespace plat::profile
