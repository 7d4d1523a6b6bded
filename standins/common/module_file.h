// What the stand-ins share: the files that configure them lie beside the module itself, so that a
// test configures a stand-in by writing a file into the folder of the system root where it
// installed the module (the agent folder, the product folder, ...).
#pragma once

#include <string>

#include "platform/wintypes.h"

#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace standins {

// The Windows path of the file `name` in the folder of the module that holds `addressInModule`.
// False when the module's file cannot be found.
bool FileBesideModule(const void* addressInModule, const wchar_t* name, std::wstring& path);

// Value `key` of `section` in that INI file: true with the value (possibly empty) when the key is
// present, false when the file or the key is missing.
bool ReadModuleSetting(const std::wstring& iniPath, const wchar_t* section, const wchar_t* key, std::wstring& value);

// Copies `text` into a narrow buffer of `bytes` (UTF-8, at most bytes - 1 of them and a
// terminator). False when it does not fit or does not convert.
bool CopyNarrow(const std::wstring& text, char* buffer, size_t bytes);

// Runs an export's body so that no exception leaves the module: one becomes a plain failure.
template <class F>
BOOL NoThrow(F body) noexcept {
  try {
    return body() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace standins
