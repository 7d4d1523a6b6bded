// Where the version file lies. The exports without a folder use "ver.cnf" in the folder of this
// library's own file; the others take an optional folder and file name.
#pragma once

#include <string>

#include "platform/wintypes.h"
#include "support/editioninfo/text.h"

namespace editioninfo {

// The folder of this library's file as the system reports it for the module, without a trailing
// backslash. False when the system cannot report it.
bool ModuleFolder(std::wstring& folder);

// The ANSI path of the version file: `folder` (or the module folder when null) and `file` (or
// "ver.cnf" when null) joined by one backslash. False when the folder or the whole path is longer
// than kMaxText characters or the path does not convert.
bool VersionFilePath(const std::wstring* folder, const std::wstring* file, std::string& path);

// The same from the caller's narrow or wide arguments; narrow ones must convert to wide first.
template <class Ch>
bool VersionFilePathOf(const Ch* folder, const Ch* file, std::string& path) {
  std::wstring wideFolder;
  std::wstring wideFile;
  if (folder != nullptr && !ToWide(folder, wideFolder)) return false;
  if (file != nullptr && !ToWide(file, wideFile)) return false;
  return VersionFilePath(folder ? &wideFolder : nullptr, file ? &wideFile : nullptr, path);
}

// True when something (a file or a folder) exists at the path.
bool PathExists(const std::string& path);

// Runs an export's body so that no exception leaves the library: one becomes a plain failure.
template <class F>
BOOL NoThrow(F body) noexcept {
  try {
    return body() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace editioninfo
