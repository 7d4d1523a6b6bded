// The exports that build names by version and parse the version back out of a name.
#include <string>

#include "support/editioninfo/editioninfo.h"
#include "support/editioninfo/names.h"
#include "support/editioninfo/text.h"
#include "support/editioninfo/vercnf.h"
#include "support/editioninfo/version_file.h"

namespace editioninfo {
namespace {

// Reads the version pair from the file at `path` and writes the name of `kind` into the caller's
// buffer; a name that does not fit leaves the cut text there and fails.
template <class Ch>
bool BuildFromFile(WORD kind, const Ch* base, Ch* out, int chars, const std::string& path) {
  std::wstring wideBase;
  // Converting the base comes before any file access, so a base that does not convert fails with
  // `out` still untouched.
  if (!ToWide(base, wideBase)) return false;
  VERSIONCNF_STRUCT record;
  // A record that cannot be read also returns before PutText, so the caller's buffer keeps its old
  // contents.
  if (!ReadVersionRecord(path, record).ok) return false;
  const VersionPair version{record.bytes[kVersionAt], record.bytes[kVersionAt + 1]};
  std::wstring name;
  // The capacity leaves one place for the terminator: with `chars` 7, six characters such as "X
  // 10.6" fit. Callers must have refused `chars` <= 0, because 0 - 1 would wrap to a huge size_t.
  const bool fits = FormatName(kind, wideBase, version, static_cast<size_t>(chars) - 1, name);
  // PutText stands first so that it runs even when `fits` is false; swapped, the short circuit
  // would skip writing the cut text. It applies the limit again in units of Ch, which matters for
  // narrow output, where one character can take several bytes.
  return PutText(name, out, static_cast<size_t>(chars)) && fits;
}

// Events, mutexes, windows, App Paths entries, registry keys and services: always the version of
// the module folder's file.
template <class Ch>
bool BuildOwnVersion(WORD kind, const Ch* base, Ch* out, int chars) {
  // Rejecting `chars` <= 0 here is what lets BuildFromFile subtract one from it.
  if (base == nullptr || out == nullptr || chars <= 0) return false;
  std::string path;
  if (!VersionFilePath(nullptr, nullptr, path)) return false;
  return BuildFromFile(kind, base, out, chars, path);
}

// Any kind, with the version file of the given folder and file name, which must exist.
template <class Ch>
bool BuildGivenVersion(WORD kind, const Ch* base, Ch* out, int chars, const Ch* folder, const Ch* file) {
  if (base == nullptr || out == nullptr || chars <= 0) return false;
  std::string path;
  // The existence check precedes the kind check, so an unknown kind still fails when its version
  // file is absent.
  if (!VersionFilePathOf(folder, file, path) || !PathExists(path)) return false;
  // An unknown kind succeeds without writing to `out`. Without this return, FormatName's default
  // branch would give it the "base 10.6" form.
  if (!IsNameKind(kind)) return true;
  return BuildFromFile(kind, base, out, chars, path);
}

// Reads a version pair out of `name`; `version` must have room for two bytes. An unknown kind
// returns true and leaves them as they were.
template <class Ch>
bool ParseVersion(WORD kind, const Ch* name, BYTE* version) {
  if (name == nullptr || version == nullptr) return false;
  std::wstring wideName;
  if (!ToWide(name, wideName) || Utf16Units(wideName) > kMaxText) return false;
  if (!IsNameKind(kind)) return true;
  // Parsing goes into a local pair, so a name that fails to parse leaves both of the caller's
  // bytes unchanged.
  VersionPair pair{};
  if (!ParseName(kind, wideName, pair)) return false;
  version[0] = pair.major;
  version[1] = pair.minor;
  return true;
}

}  // namespace
}  // namespace editioninfo

using namespace editioninfo;

// Defines the narrow and wide export of one kind. The pointer types select the template's Ch, so
// both forms share one body, and the call runs inside NoThrow.
#define OWN_VERSION_BUILDERS(NAME, KIND)                                     \
  BOOL NAME##A(LPCSTR base, LPSTR out, int chars) {                          \
    return NoThrow([&] { return BuildOwnVersion(KIND, base, out, chars); }); \
  }                                                                          \
  BOOL NAME##W(LPCWSTR base, LPWSTR out, int chars) {                        \
    return NoThrow([&] { return BuildOwnVersion(KIND, base, out, chars); }); \
  }

#define GIVEN_VERSION_BUILDERS(NAME, KIND)                                                   \
  BOOL NAME##A(LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file) {              \
    return NoThrow([&] { return BuildGivenVersion(KIND, base, out, chars, folder, file); }); \
  }                                                                                          \
  BOOL NAME##W(LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file) {          \
    return NoThrow([&] { return BuildGivenVersion(KIND, base, out, chars, folder, file); }); \
  }

// These kinds are constants from the known range, which is why BuildOwnVersion needs no IsNameKind
// check.
OWN_VERSION_BUILDERS(GetEventNameByVersion, NAME_BY_VERSION_EVENT)
OWN_VERSION_BUILDERS(GetMutexNameByVersion, NAME_BY_VERSION_MUTEX)
OWN_VERSION_BUILDERS(GetWindowNameByVersion, NAME_BY_VERSION_WINDOW)
OWN_VERSION_BUILDERS(GetRegAppPathByVersion, NAME_BY_VERSION_APP_PATH)
OWN_VERSION_BUILDERS(GetRegKeyNameByVersion, NAME_BY_VERSION_REG_KEY)
OWN_VERSION_BUILDERS(GetServiceNameByVersion, NAME_BY_VERSION_SERVICE)
GIVEN_VERSION_BUILDERS(GetFileNameByVersion, NAME_BY_VERSION_FILE)
GIVEN_VERSION_BUILDERS(GetWebNameByVersion, NAME_BY_VERSION_WEB)
GIVEN_VERSION_BUILDERS(GetFolderNameByVersion, NAME_BY_VERSION_FOLDER)
GIVEN_VERSION_BUILDERS(GetUserNameByVersion, NAME_BY_VERSION_USER)

BOOL GetStringByVersionA(WORD kind, LPCSTR base, LPSTR out, int chars, LPCSTR folder, LPCSTR file) {
  // Here the kind comes from the caller, so BuildGivenVersion's handling of unknown kinds applies.
  return NoThrow([&] { return BuildGivenVersion(kind, base, out, chars, folder, file); });
}
BOOL GetStringByVersionW(WORD kind, LPCWSTR base, LPWSTR out, int chars, LPCWSTR folder, LPCWSTR file) {
  return NoThrow([&] { return BuildGivenVersion(kind, base, out, chars, folder, file); });
}

BOOL GetVersionByStringA(WORD kind, LPCSTR name, BYTE* version) {
  return NoThrow([&] { return ParseVersion(kind, name, version); });
}
BOOL GetVersionByStringW(WORD kind, LPCWSTR name, BYTE* version) {
  return NoThrow([&] { return ParseVersion(kind, name, version); });
}
