// A file's content replaced under the platform's rewrite lock (RewriteFileW), with the edit written
// as a C++ function over strings. Used for the files that several threads and processes change: the
// tenant file, ver.cnf and the console record file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/base/files.h"

// Gets the file's content (null when there is no file), may fill `replacement`, and answers as a
// REWRITE_FILE_ROUTINE does: REWRITE_FILE_REPLACE (with `replacement` the new content),
// REWRITE_FILE_KEEP, or REWRITE_FILE_REFUSE with the last error set.
using FileContentEdit = std::function<DWORD(const std::string* current, std::string& replacement)>;

namespace filerewrite_detail {

struct Call {
  const FileContentEdit& edit;
  std::string current;
  std::string replacement;
};

// Nothing may unwind through the platform's call: a failure inside the edit refuses the rewrite.
inline DWORD Routine(const BYTE* content, SIZE_T contentBytes, const BYTE** replacement, SIZE_T* replacementBytes,
                     void* context) {
  auto& call = *static_cast<Call*>(context);
  try {
    if (content != nullptr) call.current.assign(reinterpret_cast<const char*>(content), contentBytes);
    const DWORD answer = call.edit(content != nullptr ? &call.current : nullptr, call.replacement);
    *replacement = reinterpret_cast<const BYTE*>(call.replacement.data());
    *replacementBytes = call.replacement.size();
    return answer;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return REWRITE_FILE_REFUSE;
  }
}

}  // namespace filerewrite_detail

// RewriteFileW with `edit` as its routine: the flags, size limit, result and failed step are its.
inline bool RewriteFileContent(const wchar_t* path, DWORD flags, size_t maxBytes, const FileContentEdit& edit,
                               DWORD* failedStep = nullptr) {
  filerewrite_detail::Call call{edit, {}, {}};
  return RewriteFileW(path, flags, maxBytes, &filerewrite_detail::Routine, &call, failedStep) != FALSE;
}
