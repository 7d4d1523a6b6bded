// The version functions: the true version (Rtl forms), the version an application without a
// compatibility manifest is told (GetVersionEx, VerifyVersionInfo), and the edition number.
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/base/textconv.h"
#include "platform/sysinfo/identity.h"
#include "platform/sysinfo/version.h"

using plat::identity::Identity;

namespace {

// What the system tells a program that declares no compatibility: from 6.3 on it reports
// Windows 8 (6.2, build 9200) without service pack.
Identity AsReported(Identity id) {
  // The identity is a by-value copy, so the caller keeps the true one. A 10.0 machine becomes 6.2
  // build 9200, while a true 6.1 or 6.2 passes through with its own build and service pack.
  // Product type, suite and edition stay true.
  if (id.major > 6 || (id.major == 6 && id.minor >= 3)) {
    id.major = 6;
    id.minor = 2;
    id.build = 9200;
    id.servicePackText.clear();
    id.servicePackMajor = 0;
    id.servicePackMinor = 0;
  }
  return id;
}

// Fills either form of the record; `Record` is the plain form, `Extended` the extended one.
template <class Record, class Extended, class Char>
bool Fill(Record* info, const Identity& id) {
  // The size field set by the caller decides how much is written, so the record must really be as
  // large as it claims.
  const bool extended = info->dwOSVersionInfoSize == sizeof(Extended);
  if (!extended && info->dwOSVersionInfoSize != sizeof(Record)) return false;
  info->dwMajorVersion = id.major;
  info->dwMinorVersion = id.minor;
  info->dwBuildNumber = id.build;
  info->dwPlatformId = id.platformId;
  // Zeroing all 128 characters and copying at most 127 keeps the text terminated even when it is
  // cut.
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  if constexpr (sizeof(Char) == sizeof(WCHAR)) {
    std::wcsncpy(info->szCSDVersion, id.servicePackText.c_str(), 127);
  } else {
    std::strncpy(info->szCSDVersion, plat::WideToUtf8Lossy(id.servicePackText).c_str(), 127);
  }
  if (extended) {
    // The cast relies on the extended form starting with the same fields, in the same order, as
    // the plain one.
    auto* ex = reinterpret_cast<Extended*>(info);
    ex->wServicePackMajor = id.servicePackMajor;
    ex->wServicePackMinor = id.servicePackMinor;
    ex->wSuiteMask = id.suiteMask;
    ex->wProductType = id.productType;
    ex->wReserved = 0;
  }
  return true;
}

// The fields a version check compares, whichever record form they came from.
struct Wanted {
  DWORD major, minor, build, platformId;
  WORD servicePackMajor, servicePackMinor, suiteMask;
  BYTE productType;
};

// Serves the wide and the narrow record, whose numeric fields have the same names. The service
// pack text is left out, so it never influences a check.
template <class Extended>
Wanted WantedOf(const Extended* info) {
  return Wanted{info->dwMajorVersion,    info->dwMinorVersion,    info->dwBuildNumber, info->dwPlatformId,
                info->wServicePackMajor, info->wServicePackMinor, info->wSuiteMask,    info->wProductType};
}

// Invalid is kept apart from Fails because callers report a malformed request and a version
// mismatch with different codes.
enum class Verdict { Holds, Fails, Invalid };

// Each field owns three bits of the condition mask, placed by the index of its type bit:
// VER_BUILDNUMBER (4) has index 2, so its condition is in bits 6 to 8. The type bit must be a
// single set bit, or the loop finds no match.
int ConditionOf(ULONGLONG conditionMask, DWORD typeBit) {
  int index = 0;
  while ((1u << index) != typeBit) ++index;
  return static_cast<int>((conditionMask >> (index * 3)) & 7);
}

// Only the sign of cmp (machine minus wanted) matters. VER_AND and VER_OR are no orderings and end
// as Invalid here; Verify handles them for the suite.
Verdict Test(long long cmp, int condition) {
  switch (condition) {
    case VER_EQUAL:
      return cmp == 0 ? Verdict::Holds : Verdict::Fails;
    case VER_GREATER:
      return cmp > 0 ? Verdict::Holds : Verdict::Fails;
    case VER_GREATER_EQUAL:
      return cmp >= 0 ? Verdict::Holds : Verdict::Fails;
    case VER_LESS:
      return cmp < 0 ? Verdict::Holds : Verdict::Fails;
    case VER_LESS_EQUAL:
      return cmp <= 0 ? Verdict::Holds : Verdict::Fails;
    default:
      return Verdict::Invalid;
  }
}

// Widening before subtracting keeps the sign: minor 1 against 3 gives -2, where unsigned DWORD
// arithmetic would wrap to a huge positive number.
long long Diff(DWORD have, DWORD want) { return static_cast<long long>(have) - static_cast<long long>(want); }

// Major, minor and service pack form one hierarchy, compared as a whole with the condition of its
// highest field present (so 10.0 is "greater or equal" to 6.3); build, platform, product type and
// suite are separate tests.
Verdict Verify(const Identity& have, const Wanted& want, DWORD typeMask, ULONGLONG conditionMask) {
  constexpr DWORD kKnown = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                           VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME | VER_PRODUCT_TYPE;
  if (typeMask == 0 || conditionMask == 0 || (typeMask & ~kKnown)) return Verdict::Invalid;
  // Each requested field needs a condition of its own. This also lets a zero condition further
  // down mean that no hierarchy field was requested.
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
    if ((typeMask & bit) && ConditionOf(conditionMask, bit) == 0) return Verdict::Invalid;
  }

  // The array order is the precedence. It cannot follow the bit values, since the minor version
  // has a lower bit than the major.
  const struct {
    DWORD bit;
    DWORD have, want;
  } hierarchy[] = {
      {VER_MAJORVERSION, have.major, want.major},
      {VER_MINORVERSION, have.minor, want.minor},
      {VER_SERVICEPACKMAJOR, have.servicePackMajor, want.servicePackMajor},
      {VER_SERVICEPACKMINOR, have.servicePackMinor, want.servicePackMinor},
  };
  int condition = 0;
  long long cmp = 0;
  for (const auto& field : hierarchy) {
    if (!(typeMask & field.bit)) continue;
    // The first requested field supplies the condition; those of lower fields must be nonzero but
    // are otherwise ignored. The first difference decides: 6.1 service pack 1 against 6.1 service
    // pack 2 gives 0, 0, -1, so "greater or equal" fails.
    if (condition == 0) condition = ConditionOf(conditionMask, field.bit);
    if (cmp == 0) cmp = Diff(field.have, field.want);
  }
  bool holds = true;
  // Returns false only for an invalid condition. A mismatch is merely remembered, so the later
  // fields are still validated and a malformed request is reported as such even when an earlier
  // field already failed.
  auto apply = [&](Verdict v) {
    if (v == Verdict::Invalid) return false;
    holds = holds && v == Verdict::Holds;
    return true;
  };
  if (condition != 0 && !apply(Test(cmp, condition))) return Verdict::Invalid;
  if ((typeMask & VER_BUILDNUMBER) &&
      !apply(Test(Diff(have.build, want.build), ConditionOf(conditionMask, VER_BUILDNUMBER)))) {
    return Verdict::Invalid;
  }
  if ((typeMask & VER_PLATFORMID) &&
      !apply(Test(Diff(have.platformId, want.platformId), ConditionOf(conditionMask, VER_PLATFORMID)))) {
    return Verdict::Invalid;
  }
  if ((typeMask & VER_PRODUCT_TYPE) &&
      !apply(Test(Diff(have.productType, want.productType), ConditionOf(conditionMask, VER_PRODUCT_TYPE)))) {
    return Verdict::Invalid;
  }
  if (typeMask & VER_SUITENAME) {
    const int c = ConditionOf(conditionMask, VER_SUITENAME);
    // VER_AND needs every wanted suite bit, VER_OR at least one. With 0x0110 present and 0x0102
    // wanted, the common part is 0x0100: VER_OR holds, VER_AND fails. For a wanted mask of 0,
    // VER_AND holds and VER_OR fails.
    if (c == VER_AND) {
      holds = holds && (have.suiteMask & want.suiteMask) == want.suiteMask;
    } else if (c == VER_OR) {
      holds = holds && (have.suiteMask & want.suiteMask) != 0;
    } else {
      return Verdict::Invalid;
    }
  }
  return holds ? Verdict::Holds : Verdict::Fails;
}

// Reads the identity for a function that reports failure through the last error.
bool ReadOrFail(Identity& id) {
  const LONG err = plat::identity::ReadIdentity(id);
  if (err != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(err));
  return err == ERROR_SUCCESS;
}

// The size is checked before the store is read, so a wrong size is reported even on a machine
// without an identity. It also means Fill cannot refuse the record, and its result needs no check.
// On failure the record stays untouched.
template <class Record, class Extended, class Char>
BOOL GetVersionExAny(Record* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (info->dwOSVersionInfoSize != sizeof(Record) && info->dwOSVersionInfoSize != sizeof(Extended)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Identity id;
  if (!ReadOrFail(id)) return FALSE;
  Fill<Record, Extended, Char>(info, AsReported(id));
  return TRUE;
}

// The identity is read before the masks are examined, so a missing identity takes precedence over
// a bad request. On a 10.0 machine, asking for major version 10 or later fails, because 6 is what
// gets compared.
template <class Extended>
BOOL VerifyVersionInfoAny(Extended* info, DWORD typeMask, ULONGLONG conditionMask) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Identity id;
  if (!ReadOrFail(id)) return FALSE;
  switch (Verify(AsReported(id), WantedOf(info), typeMask, conditionMask)) {
    case Verdict::Holds:
      return TRUE;
    case Verdict::Fails:
      SetLastError(ERROR_OLD_WIN_VERSION);
      return FALSE;
    default:
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
  }
}

}  // namespace

extern "C" {

// Failures are returned as a status instead of going through ReadOrFail, and whatever error the
// read gives becomes STATUS_UNSUCCESSFUL.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
    return STATUS_INVALID_PARAMETER;
  }
  Identity id;
  if (plat::identity::ReadIdentity(id) != ERROR_SUCCESS) return STATUS_UNSUCCESSFUL;
  Fill<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(info, id);
  return STATUS_SUCCESS;
}

// Shares Verify with VerifyVersionInfo but passes the identity without AsReported, so the two can
// answer differently on 6.3 and later.
NTSTATUS RtlVerifyVersionInfo(PRTL_OSVERSIONINFOEXW info, ULONG typeMask, ULONGLONG conditionMask) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  Identity id;
  if (plat::identity::ReadIdentity(id) != ERROR_SUCCESS) return STATUS_UNSUCCESSFUL;
  switch (Verify(id, WantedOf(info), typeMask, conditionMask)) {
    case Verdict::Holds:
      return STATUS_SUCCESS;
    case Verdict::Fails:
      return STATUS_REVISION_MISMATCH;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) { return GetVersionExAny<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(info); }

BOOL GetVersionExA(LPOSVERSIONINFOA info) { return GetVersionExAny<OSVERSIONINFOA, OSVERSIONINFOEXA, CHAR>(info); }

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
  return VerifyVersionInfoAny(info, typeMask, conditionMask);
}

BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD typeMask, ULONGLONG conditionMask) {
  return VerifyVersionInfoAny(info, typeMask, conditionMask);
}

// Writes the condition into the slot of each field named in typeMask, in the layout ConditionOf
// reads. Starting from 0, type mask 3 with VER_GREATER_EQUAL gives 0x1B: 3 in the minor slot and 3
// in the major slot.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  if (condition == 0) return conditionMask;
  for (int index = 0; index < 8; ++index) {
    if (typeMask & (1u << index)) {
      // The slot is cleared first so that a later call replaces the condition; merging VER_EQUAL
      // (1) with VER_GREATER (2) would yield VER_GREATER_EQUAL (3).
      conditionMask &= ~(7ull << (index * 3));
      conditionMask |= static_cast<ULONGLONG>(condition & 7) << (index * 3);
    }
  }
  return conditionMask;
}

// Uses the true identity, not the reported one. The result is set to PRODUCT_UNDEFINED before the
// store is read, so a caller that ignores a failure still finds a defined value.
BOOL GetProductInfo(DWORD osMajor, DWORD, DWORD, DWORD, LPDWORD productType) {
  if (productType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *productType = PRODUCT_UNDEFINED;
  Identity id;
  if (!ReadOrFail(id)) return FALSE;
  // Systems before 6.0 have no edition numbers; the call is not theirs.
  if (id.major < 6) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  // A caller that names a major version below 6 gets TRUE with PRODUCT_UNDEFINED.
  if (osMajor >= 6) *productType = id.productInfo;
  return TRUE;
}

}  // extern "C"
