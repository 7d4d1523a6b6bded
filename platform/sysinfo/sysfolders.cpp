/*
 * Answers where the system folders are, from fixed paths and not from the disk. The SysWOW64
 * queries first ask the machine's architecture and fail on a 32-bit one, then hand the path to a
 * copy helper. The narrow helper converts before it measures, so its sizes count bytes of the
 * converted text.
 */
#include "platform/sysinfo/sysfolders.h"

#include <cstring>
#include <string>

#include "platform/base/knownfolders.h"
#include "platform/base/textconv.h"
#include "platform/sysinfo/version.h"

namespace {

constexpr const wchar_t* kSysWow64Folder = L"C:\\Windows\\SysWOW64";

UINT CopyOut(const std::wstring& text, WCHAR* buffer, UINT chars) {
  // A capacity equal to the length is too small, as the terminator needs a place. The SysWOW64
  // path has 19 characters: a capacity of 19 returns 20, a capacity of 20 returns 19.
  if (buffer == nullptr || chars <= text.size()) return static_cast<UINT>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<UINT>(text.size());
}

UINT CopyOutNarrow(const std::wstring& text, char* buffer, UINT bytes) {
  std::string narrow;
  if (!plat::WideToUtf8(text, narrow)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (buffer == nullptr || bytes <= narrow.size()) return static_cast<UINT>(narrow.size() + 1);
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return static_cast<UINT>(narrow.size());
}

// The architecture comes from the registry, not the host; a store without one reads as AMD64 and
// so passes.
bool Is64BitMachine() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
}

}  // namespace

extern "C" UINT GetSystemDirectoryA(LPSTR buffer, UINT bufferBytes) {
  return CopyOutNarrow(plat::kSystemFolder, buffer, bufferBytes);
}

extern "C" UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT bufferChars) {
  if (!Is64BitMachine()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return CopyOut(kSysWow64Folder, buffer, bufferChars);
}

extern "C" UINT GetSystemWow64DirectoryA(LPSTR buffer, UINT bufferBytes) {
  if (!Is64BitMachine()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return CopyOutNarrow(kSysWow64Folder, buffer, bufferBytes);
}
