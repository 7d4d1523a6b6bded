// The product information record assembled on the machine where a package is prepared, from the
// protection product's information module and the console's preferences module.
#include <cstring>
#include <string>

#include "platform/base/module.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "setup/installer/rpinfo.h"

namespace setup {
namespace {

constexpr size_t kProductInfoSize = 224;
constexpr DWORD kStatusFeatureId = 17;
constexpr DWORD kBuildUrlKind = 2;
constexpr DWORD kBuildUrlBytes = 2048;  // as the system counts it: two bytes a character
constexpr DWORD kConnId = 1;
constexpr DWORD kConnType = 3;

// What GetKvxBuildInfo fills: the console's text object (opaque here), then the build text.
struct KvxBuildInfo {
  // Unused on this side, but it has to stay: it places buildInfo at the offset where the callee
  // writes it.
  void* textObject;
  WCHAR buildInfo[MAX_PATH];
};

using GAInfoFn = int (*)(void* info);
using GetKvxBuildInfoFn = BOOL (*)(KvxBuildInfo* info, DWORD* error);
using ReadFeatureFn = BOOL (*)(DWORD featureId, BYTE* record, DWORD* error);
using GetGenericDataFn = BOOL (*)(DWORD kind, WCHAR* buffer, DWORD bytes, DWORD* error);
using OpenDatabaseFn = HANDLE (*)();
using GetDataByTypeFn = BOOL (*)(HANDLE database, DWORD id, DWORD subId, DWORD type, DWORD size, BYTE* out);
using CloseDatabaseFn = BOOL (*)(HANDLE database);

// Adds the backslash only where it is missing, so "C:\App" and "C:\App\" give the same path. The
// altered search path makes the loader look for the module's own dependencies beside it; it is
// meant for absolute paths, so folder should be one.
HMODULE LoadFromFolder(const wchar_t* folder, const wchar_t* name) {
  std::wstring path = folder;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The cast is unchecked: Fn must match the export exactly. A missing export comes back as null,
// which the callers test before they call.
template <class Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

bool CollectProductVersion(const wchar_t* folder, unsigned char* record, DWORD* error) {
  HMODULE module = LoadFromFolder(folder, L"prodquery.dll");
  if (module == nullptr) return false;
  // The function pointers fetched below point into the module, so it has to stay loaded until the
  // function returns.
  ScopeGuard release([&] { FreeLibrary(module); });
  auto gaInfo = Entry<GAInfoFn>(module, "GAInfo");
  if (gaInfo == nullptr) return false;
  unsigned char info[kProductInfoSize] = {};
  // Just the value 1 counts as success; other nonzero results are failures too.
  if (gaInfo(info) != 1) {
    *error = kRPErrorNoProductInfo;
    return false;
  }
  // Ends the text inside the buffer, so the strnlen below cannot run past it even if the callee
  // filled every byte.
  info[kProductInfoSize - 1] = 0;
  const size_t n = strnlen(reinterpret_cast<const char*>(info), kRPVersionSize - 1);
  // Copies no terminator: the text is at most kRPVersionSize - 1 bytes, and the null after it is
  // already there from the memset in CollectRPDatInfo.
  std::memcpy(record + kRPVersionOffset, info, n);
  return true;
}

bool CollectConsoleInfo(const wchar_t* folder, unsigned char* record) {
  HMODULE module = LoadFromFolder(folder, L"adminprefs.dll");
  if (module == nullptr) return false;
  ScopeGuard release([&] { FreeLibrary(module); });
  auto buildInfo = Entry<GetKvxBuildInfoFn>(module, "GetKvxBuildInfo");
  auto feature = Entry<ReadFeatureFn>(module, "ReadVZKVXFeatureByID");
  auto genericData = Entry<GetGenericDataFn>(module, "GetGenericData");
  // The entries are checked together before the first call, so a module that lacks one has not yet
  // changed the record.
  if (buildInfo == nullptr || feature == nullptr || genericData == nullptr) return false;

  DWORD callError = 0;
  KvxBuildInfo build{};
  if (!buildInfo(&build, &callError)) return false;
  // The conversion below is given -1 as length and reads up to a null, so there must be one within
  // the array.
  build.buildInfo[MAX_PATH - 1] = L'\0';
  // Converted into a zeroed local first: a text too long for it makes the conversion fail before
  // the record is touched, and the bytes after a shorter text are copied as zeros.
  char narrow[kRPBuildInfoSize] = {};
  if (WideCharToMultiByte(CP_ACP, 0, build.buildInfo, -1, narrow, sizeof(narrow), nullptr, nullptr) <= 0) return false;
  std::memcpy(record + kRPBuildInfoOffset, narrow, sizeof(narrow));

  // Gets the start of the record and no size, so whatever the callee writes for this feature must
  // fit the layout there.
  if (!feature(kStatusFeatureId, record, &callError)) return false;

  // 2048 / 2 = 1024 elements. With a 32-bit wchar_t the array takes 4096 bytes, yet the callee is
  // told 2048, since it counts two bytes a character.
  WCHAR url[kBuildUrlBytes / 2] = {};
  if (!genericData(kBuildUrlKind, url, kBuildUrlBytes, &callError)) return false;
  // Cuts a longer address before conversion; the index has to stay below the array's 1024
  // elements.
  url[kRPBuildUrlMaxChars] = L'\0';
  const int units = WideCharToUTF16LE(url, -1, record + kRPBuildUrlOffset, kRPBuildUrlSize);
  if (units <= 0) return false;

  auto open = Entry<OpenDatabaseFn>(module, "OpenDatabase");
  auto getData = Entry<GetDataByTypeFn>(module, "GetDataByType");
  auto close = Entry<CloseDatabaseFn>(module, "CloseDatabase");
  if (open == nullptr || getData == nullptr || close == nullptr) return false;
  HANDLE database = open();
  if (database == nullptr || database == INVALID_HANDLE_VALUE) return false;
  // The result is kept rather than returned at once, so that the database is closed on failure as
  // well, and before the guard unloads the module that owns it.
  const bool filled = getData(database, kConnId, kConnId, kConnType, kRPConnSize, record + kRPConnOffset);
  close(database);
  return filled;
}

}  // namespace

// The record must have room for kRPRecordSize bytes. It is zeroed first, which the collectors rely
// on for terminators and unused bytes. The console is asked only once the version has been read.
// After false the record may be partly filled; *error is nonzero only if the product module itself
// refused, and stays 0 when a module or entry is missing or the console part fails.
bool CollectRPDatInfo(const wchar_t* productFolder, unsigned char* record, DWORD* error) {
  if (productFolder == nullptr || record == nullptr || error == nullptr) return false;
  std::memset(record, 0, kRPRecordSize);
  *error = 0;
  return CollectProductVersion(productFolder, record, error) && CollectConsoleInfo(productFolder, record);
}

}  // namespace setup
