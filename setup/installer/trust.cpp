// Asking the protection product's trust feature to trust (or stop trusting) this process, so that
// the product's self-protection lets the installer-side program change the product's files.
#include <string>

#include "platform/base/module.h"
#include "platform/base/process_ids.h"
#include "platform/base/scope_guard.h"
#include "setup/installer/setuphelp.h"

namespace setup {
namespace {

using FlagFn = BYTE (*)();
using LoadInterfaceFn = BOOL (*)(const char* name, HANDLE* palisorInterface, void** entry, DWORD* error);
using UnloadInterfaceFn = BOOL (*)(HANDLE palisorInterface, DWORD* error);
using ProcessCallFn = BOOL (*)(DWORD processId, DWORD* error);

// Loads the interface module from the product folder, asks it for the entry called `entryName`,
// calls that with this process's id and then gives the interface back. False with *error still 0
// means that the folder was not found or that the feature did not answer 1 to both questions,
// supported and installed.
bool CallTrustFeature(const char* entryName, DWORD* error) {
  if (error == nullptr) return false;
  *error = 0;
  const DWORD processId = GetCurrentProcessId();
  WCHAR folder[512] = {};
  if (!GetVZPath(folder)) return false;
  std::wstring path = folder;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += L"palstub.dll";
  // With a full path, this flag makes the loader look for the module's own dependencies in the
  // module's folder instead of the calling program's.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = GetLastError();
    return false;
  }
  // Runs on every later return, and so after the unload call below: `entry` and `unload` are code
  // inside this module and must not be called once it is freed.
  ScopeGuard release([&] { FreeLibrary(module); });
  auto supported = reinterpret_cast<FlagFn>(GetProcAddress(module, "IsPalisorSupportedOS"));
  auto installed = reinterpret_cast<FlagFn>(GetProcAddress(module, "IsPalisorInstalled"));
  auto load = reinterpret_cast<LoadInterfaceFn>(GetProcAddress(module, "LoadPalisorInterfaceAndGetProcAddress"));
  auto unload = reinterpret_cast<UnloadInterfaceFn>(GetProcAddress(module, "UnLoadPalisorInterface"));
  if (supported == nullptr || installed == nullptr || load == nullptr || unload == nullptr) {
    *error = GetLastError();
    return false;
  }
  if (supported() != 1 || installed() != 1) return false;

  HANDLE palisor = nullptr;
  void* entry = nullptr;
  DWORD callError = 0;
  if (!load(entryName, &palisor, &entry, &callError) || entry == nullptr) {
    *error = callError;
    return false;
  }
  bool result = false;
  callError = 0;
  if (reinterpret_cast<ProcessCallFn>(entry)(processId, &callError)) {
    result = true;
  } else {
    *error = callError;
  }
  // A failed unload leaves `result` as it is but replaces *error, so true can come with a non-zero
  // *error.
  callError = 0;
  if (!unload(palisor, &callError)) *error = callError;
  return result;
}

}  // namespace

bool TrustMe(DWORD* error) { return CallTrustFeature("PL_TrustMe", error); }
bool UntrustMe(DWORD* error) { return CallTrustFeature("PL_UntrustMe", error); }

}  // namespace setup
