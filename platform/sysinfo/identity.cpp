/*
 * Assembles the Windows version and edition the machine presents from values in the registry.
 * ReadIdentity needs a version and a build number and fails without them; the remaining fields
 * fall back to defaults when their values are missing. The architecture, PAE and R2 readers can
 * also be called on their own and read the registry each time.
 */
#include "platform/sysinfo/identity.h"

#include <cwchar>

#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/version.h"

namespace plat::identity {

namespace {

// The identity is the machine's own, so it is read in the native view whatever the caller's.
constexpr DWORD kNative = RRF_SUBKEY_WOW6464KEY;

bool GetDword(const wchar_t* key, const wchar_t* name, DWORD& value) {
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | kNative, nullptr, &value, &size) ==
         ERROR_SUCCESS;
}

bool GetText(const wchar_t* key, const wchar_t* name, std::wstring& value) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | kNative, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  // One character beyond the reported size keeps the text terminated, and the c_str() copy below
  // drops what follows the first null. On failure value is not touched, so an earlier default
  // survives.
  std::wstring buffer(size / sizeof(WCHAR) + 1, L'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | kNative, nullptr, buffer.data(), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  value.assign(buffer.c_str());
  return true;
}

DWORD GetDwordOr(const wchar_t* key, const wchar_t* name, DWORD fallback) {
  DWORD value = 0;
  return GetDword(key, name, value) ? value : fallback;
}

// "6.1" into 6 and 1.
bool ParseVersion(const std::wstring& text, DWORD& major, DWORD& minor) {
  // Each parse must consume at least one digit and a dot must follow the first number: "10" is
  // refused. Text after the second number is ignored, so "6.1.5" gives 6 and 1.
  wchar_t* end = nullptr;
  major = static_cast<DWORD>(std::wcstoul(text.c_str(), &end, 10));
  if (end == text.c_str() || *end != L'.') return false;
  const wchar_t* rest = end + 1;
  minor = static_cast<DWORD>(std::wcstoul(rest, &end, 10));
  return end != rest;
}

// Leading digits are enough: "7601abc" gives 7601, a text without any fails.
bool ParseNumber(const std::wstring& text, DWORD& value) {
  wchar_t* end = nullptr;
  value = static_cast<DWORD>(std::wcstoul(text.c_str(), &end, 10));
  return end != text.c_str();
}

BYTE ProductTypeOf(const std::wstring& name) {
  if (EqualsNoCase(name, L"LanmanNT")) return VER_NT_DOMAIN_CONTROLLER;
  if (EqualsNoCase(name, L"ServerNT")) return VER_NT_SERVER;
  // Any other name counts as a workstation.
  return VER_NT_WORKSTATION;
}

}  // namespace

WORD ReadArchitecture() {
  std::wstring name;
  // A missing value means AMD64, whereas a present but unlisted name ends in the unknown
  // architecture below.
  if (!GetText(kEnvironmentKey, L"PROCESSOR_ARCHITECTURE", name)) return PROCESSOR_ARCHITECTURE_AMD64;
  static const std::pair<const wchar_t*, WORD> kArchitectures[] = {
      {L"x86", PROCESSOR_ARCHITECTURE_INTEL}, {L"AMD64", PROCESSOR_ARCHITECTURE_AMD64},
      {L"IA64", PROCESSOR_ARCHITECTURE_IA64}, {L"ARM64", PROCESSOR_ARCHITECTURE_ARM64},
      {L"ARM", PROCESSOR_ARCHITECTURE_ARM},
  };
  for (const auto& [text, value] : kArchitectures) {
    if (EqualsNoCase(name, text)) return value;
  }
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

bool ReadPae() { return GetDwordOr(kMemoryManagementKey, L"PhysicalAddressExtension", 0) != 0; }

bool ReadServerR2() { return GetDwordOr(kMachineFactsKey, L"ServerR2", 0) != 0; }

LONG ReadIdentity(Identity& out) {
  // Cleared first, so a reused object keeps nothing from an earlier read.
  out = Identity();
  std::wstring text;
  // The numeric pair comes first because Windows 10 still keeps "6.3" in the CurrentVersion text.
  // If either number is missing, the text supplies both, so the two sources are never mixed.
  if (!GetDword(kCurrentVersionKey, L"CurrentMajorVersionNumber", out.major) ||
      !GetDword(kCurrentVersionKey, L"CurrentMinorVersionNumber", out.minor)) {
    if (!GetText(kCurrentVersionKey, L"CurrentVersion", text) || !ParseVersion(text, out.major, out.minor)) {
      return ERROR_FILE_NOT_FOUND;
    }
  }
  // A first value that is present but not numeric also leads to the second one.
  if (!(GetText(kCurrentVersionKey, L"CurrentBuildNumber", text) && ParseNumber(text, out.build)) &&
      !(GetText(kCurrentVersionKey, L"CurrentBuild", text) && ParseNumber(text, out.build))) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The result is ignored because a machine without a service pack has no such text.
  GetText(kCurrentVersionKey, L"CSDVersion", out.servicePackText);
  // Same value name as the text above, but a number under another key: the high byte is the major
  // part, so 0x0100 gives 1 and 0.
  const DWORD servicePack = GetDwordOr(kWindowsKey, L"CSDVersion", 0);
  out.servicePackMajor = static_cast<WORD>((servicePack >> 8) & 0xff);
  out.servicePackMinor = static_cast<WORD>(servicePack & 0xff);
  // Without this value productType keeps the default of Identity.
  if (GetText(kProductOptionsKey, L"ProductType", text)) out.productType = ProductTypeOf(text);
  out.platformId = GetDwordOr(kMachineFactsKey, L"PlatformId", VER_PLATFORM_WIN32_NT);
  out.suiteMask = static_cast<WORD>(GetDwordOr(kMachineFactsKey, L"SuiteMask", 0));
  out.productInfo = GetDwordOr(kMachineFactsKey, L"ProductInfo", PRODUCT_UNDEFINED);
  out.architecture = ReadArchitecture();
  out.serverR2 = ReadServerR2();
  out.pae = ReadPae();
  return ERROR_SUCCESS;
}

}  // namespace plat::identity
