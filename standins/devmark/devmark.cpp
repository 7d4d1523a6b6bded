/*
 * Hands out a device identifier as text, either configured in an INI file beside the module or
 * derived by hashing the computer name. GeneratUDI looks for a configured failure first, then for
 * a configured identifier, and calls DerivedId last; whichever text results passes the same size
 * check before it is copied.
 */
#include "standins/devmark/devmark.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sysinfo/names.h"
#include "standins/common/module_file.h"

namespace {

constexpr wchar_t kSection[] = L"DeviceMark";

std::string DerivedId() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) name[0] = '\0';
  // FNV-1a: stable across runs and builds, which is all an identifier needs here.
  uint64_t hash = 1469598103934665603ull;
  for (const char* p = name; *p != '\0'; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ull;
  }
  char text[32];
  // Zero padding keeps the text at 19 characters whatever the hash, so a caller needs 20 bytes
  // with the terminator.
  snprintf(text, sizeof text, "DM-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

DEVMARK_API WORD GeneratUDI(char* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring ini, value;
  const bool configured = standins::FileBesideModule(reinterpret_cast<const void*>(&GeneratUDI), L"devmark.ini", ini);
  // Zero, or text that is no number, parses to 0 and counts as no failure.
  if (configured && standins::ReadModuleSetting(ini, kSection, L"Fail", value)) {
    const unsigned long code = wcstoul(value.c_str(), nullptr, 10);
    if (code != 0) return static_cast<WORD>(code);
  }
  std::string id;
  if (configured && standins::ReadModuleSetting(ini, kSection, L"Id", value) && !value.empty()) {
    char narrow[256] = {};
    if (!standins::CopyNarrow(value, narrow, sizeof narrow)) return ERROR_INVALID_DATA;
    id = narrow;
  } else {
    id = DerivedId();
  }
  if (id.size() + 1 > *size) {
    *size = static_cast<DWORD>(id.size() + 1);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  *size = static_cast<DWORD>(id.size() + 1);
  return 0;
}
