/*
 * Checks the version, product and processor queries against machines built in temporary registry
 * roots. Two views of the version are compared throughout: the true one from RtlGetVersion, and
 * the one told by GetVersionExW, which stays at 6.2.9200 for newer machines. One test sweeps all
 * profiles, a second pins a few machines to literal numbers, and the fixture tests use a Windows
 * 10 machine for comparison rules, record sizes, missing identity and rereading. A temporary root
 * has to exist before the machine is built, and the queries come after both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/registry/registry.h"
#include "platform/sysinfo/identity.h"
#include "platform/sysinfo/version.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace {

// The true version. The size must be set before the call, as it tells which record the caller
// holds; with the extended size the service pack, suite and product type are filled too. A failed
// call is recorded and a zeroed record returned, so the comparisons that follow fail as well.
OSVERSIONINFOEXW TrueVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
  return info;
}

// The told version, asked with the same extended record so that both views can be compared field
// by field.
OSVERSIONINFOEXW ReportedVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
  return info;
}

WORD ArchitectureOf(sysroot::Arch arch) {
  switch (arch) {
    case sysroot::Arch::X86:
      return PROCESSOR_ARCHITECTURE_INTEL;
    case sysroot::Arch::Amd64:
      return PROCESSOR_ARCHITECTURE_AMD64;
    case sysroot::Arch::Arm64:
      return PROCESSOR_ARCHITECTURE_ARM64;
    case sysroot::Arch::Ia64:
      return PROCESSOR_ARCHITECTURE_IA64;
  }
  // Reached only by a value outside the enumerators; the comparison with the machine's
  // architecture then fails.
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// Every profile: each function answers the profile's facts, and the told version is the true one
// below 6.3 and 6.2 build 9200 from 6.3 on.
TEST(VersionFacts, EveryProfile) {
  for (const auto& p : sysroot::Profiles()) {
    SCOPED_TRACE(p.name);
    // Declared inside the loop, so each profile gets its own root and no value of the previous
    // machine is left to be read.
    plat::testing::TempSysroot root;
    ASSERT_TRUE(sysroot::BuildMachineHere(p.name));

    const OSVERSIONINFOEXW real = TrueVersion();
    EXPECT_EQ(real.dwMajorVersion, p.major);
    EXPECT_EQ(real.dwMinorVersion, p.minor);
    EXPECT_EQ(real.dwBuildNumber, p.build);
    EXPECT_EQ(real.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(real.wServicePackMajor, p.servicePackMajor);
    EXPECT_EQ(real.wServicePackMinor, p.servicePackMinor);
    EXPECT_EQ(real.wSuiteMask, p.suiteMask);
    EXPECT_EQ(real.wProductType, p.productType);
    // The text is expected to follow from the number: pack 3 gives "Service Pack 3", and pack 0
    // gives an empty text.
    EXPECT_EQ(std::wstring(real.szCSDVersion),
              p.servicePackMajor ? L"Service Pack " + std::to_wstring(p.servicePackMajor) : L"");

    // The minor number counts only for major 6: 6.3 and 10.0 are told as 6.2, while 6.2, 6.1 and
    // 5.2 are told as they are.
    const bool told62 = p.major > 6 || (p.major == 6 && p.minor >= 3);
    const OSVERSIONINFOEXW told = ReportedVersion();
    EXPECT_EQ(told.dwMajorVersion, told62 ? 6u : p.major);
    EXPECT_EQ(told.dwMinorVersion, told62 ? 2u : p.minor);
    EXPECT_EQ(told.dwBuildNumber, told62 ? 9200u : p.build);
    // Only the version and build numbers are replaced; the product type and suite stay those of
    // the profile.
    EXPECT_EQ(told.wProductType, p.productType);
    EXPECT_EQ(told.wSuiteMask, p.suiteMask);

    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = p.major;
    want.dwMinorVersion = p.minor;
    // The inner call sets the condition for the major number and the outer one adds the minor,
    // since each call extends the mask it is given.
    ULONGLONG equal =
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL), VER_MINORVERSION, VER_EQUAL);
    EXPECT_EQ(RtlVerifyVersionInfo(&want, VER_MAJORVERSION | VER_MINORVERSION, equal), STATUS_SUCCESS);
    // The same request goes to both views. On a 10.0 machine it matches the true version but not
    // the told 6.2; below 6.3 both match.
    EXPECT_EQ(VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION, equal), told62 ? FALSE : TRUE);

    // A starting value that is neither answer, so the checks prove that the call wrote the result,
    // even when it fails on machines before 6.0.
    DWORD product = 0xFFFF;
    if (p.major >= 6) {
      EXPECT_TRUE(GetProductInfo(p.major, p.minor, 0, 0, &product));
      EXPECT_EQ(product, p.productInfo);
    } else {
      EXPECT_FALSE(GetProductInfo(6, 0, 0, 0, &product));
      EXPECT_EQ(product, PRODUCT_UNDEFINED);
    }

    SYSTEM_INFO native{}, own{};
    GetNativeSystemInfo(&native);
    GetSystemInfo(&own);
    EXPECT_EQ(native.wProcessorArchitecture, ArchitectureOf(p.arch));
    EXPECT_EQ(own.wProcessorArchitecture, native.wProcessorArchitecture);
    EXPECT_GE(native.dwNumberOfProcessors, 1u);
    // Starts as TRUE so that the check below proves the call stored FALSE.
    BOOL wow = TRUE;
    // -1 is the pseudo handle of the current process.
    EXPECT_TRUE(IsWow64Process(reinterpret_cast<HANDLE>(-1), &wow));
    EXPECT_FALSE(wow);
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), p.serverR2 ? 1 : 0);
    EXPECT_EQ(IsProcessorFeaturePresent(PF_PAE_ENABLED), p.pae ? TRUE : FALSE);
  }
}

// A few machines spelled out, so that the table above cannot agree with a wrong profile.
TEST(VersionFacts, NamedMachines) {
  // The true and the told numbers stand side by side. There is no told major because this test
  // compares only the told minor and build.
  struct Case {
    const char* profile;
    DWORD major, minor, build;   // true
    DWORD toldMinor, toldBuild;  // told (major 6 or the true one)
    const char* csdNarrow;
    WORD arch;
  };
  // The first two rows are above 6.2, so they are told as minor 2, build 9200. The others repeat
  // their true numbers, as 5.1.2600 does.
  const std::vector<Case> cases = {
      {"win81-pro-x64", 6, 3, 9600, 2, 9200, "", PROCESSOR_ARCHITECTURE_AMD64},
      {"win11-pro-arm64", 10, 0, 22631, 2, 9200, "", PROCESSOR_ARCHITECTURE_ARM64},
      {"winxp-pro-x86", 5, 1, 2600, 1, 2600, "Service Pack 3", PROCESSOR_ARCHITECTURE_INTEL},
      {"win2003r2-std-x64", 5, 2, 3790, 2, 3790, "Service Pack 2", PROCESSOR_ARCHITECTURE_AMD64},
      {"win7-pro-x86", 6, 1, 7601, 1, 7601, "Service Pack 1", PROCESSOR_ARCHITECTURE_INTEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    plat::testing::TempSysroot root;
    ASSERT_TRUE(sysroot::BuildMachineHere(c.profile));
    // Uses the plain record and the narrow form, which the sweep over the profiles does not cover.
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_EQ(RtlGetVersion(&plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.dwMajorVersion, c.major);
    EXPECT_EQ(plain.dwMinorVersion, c.minor);
    EXPECT_EQ(plain.dwBuildNumber, c.build);
    OSVERSIONINFOA narrow{};
    narrow.dwOSVersionInfoSize = sizeof(narrow);
    ASSERT_TRUE(GetVersionExA(&narrow));
    EXPECT_EQ(narrow.dwMinorVersion, c.toldMinor);
    EXPECT_EQ(narrow.dwBuildNumber, c.toldBuild);
    EXPECT_STREQ(narrow.szCSDVersion, c.csdNarrow);
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, c.arch);
  }
}

class VersionChecks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sysroot::BuildMachineHere("win10-pro-x64")); }
  plat::testing::TempSysroot root_;
};

TEST_F(VersionChecks, ComparisonRules) {
  // Each row is one request with two expected answers, because the true and the told version can
  // disagree on it. Fields outside typeMask are left at 0 and take no part.
  struct Case {
    const char* what;
    DWORD major, minor, build;
    WORD spMajor, spMinor, suite;
    BYTE productType;
    DWORD typeMask;
    BYTE condition;
    NTSTATUS rtl;  // against the true 10.0.19045
    BOOL told;     // against the told 6.2.9200
  };
  const DWORD kVersion = VER_MAJORVERSION | VER_MINORVERSION;
  const DWORD kAll = kVersion | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  // Version and pack fields are compared from the most significant down, and a lower one decides
  // only on a tie. 10.0 is at least 6.3 because 10 > 6 settles it before 0 and 3 are compared;
  // 10.0 without a pack is less than 10.0 with pack 1 only through the pack. For suites VER_AND
  // wants all the bits asked for and VER_OR at least one.
  const std::vector<Case> cases = {
      {"10.0 is at least 6.3 whatever the minor", 6, 3, 0, 0, 0, 0, 0, kVersion, VER_GREATER_EQUAL, STATUS_SUCCESS,
       FALSE},
      {"at least 6.2", 6, 2, 0, 0, 0, 0, 0, kVersion, VER_GREATER_EQUAL, STATUS_SUCCESS, TRUE},
      {"not at least 10.1", 10, 1, 0, 0, 0, 0, 0, kVersion, VER_GREATER_EQUAL, STATUS_REVISION_MISMATCH, FALSE},
      {"equal to 10.0", 10, 0, 0, 0, 0, 0, 0, kVersion, VER_EQUAL, STATUS_SUCCESS, FALSE},
      {"equal to 6.2", 6, 2, 0, 0, 0, 0, 0, kVersion, VER_EQUAL, STATUS_REVISION_MISMATCH, TRUE},
      {"version and pack less than 10.0 sp1", 10, 0, 0, 1, 0, 0, 0, kAll, VER_LESS, STATUS_SUCCESS, TRUE},
      {"version and pack not less than 10.0 sp0", 10, 0, 0, 0, 0, 0, 0, kAll, VER_LESS, STATUS_REVISION_MISMATCH, TRUE},
      {"pack at least 0.0", 0, 0, 0, 0, 0, 0, 0, VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, VER_GREATER_EQUAL,
       STATUS_SUCCESS, TRUE},
      {"pack at least 1", 0, 0, 0, 1, 0, 0, 0, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, STATUS_REVISION_MISMATCH,
       FALSE},
      {"build above 19000", 0, 0, 19000, 0, 0, 0, 0, VER_BUILDNUMBER, VER_GREATER, STATUS_SUCCESS, FALSE},
      {"workstation", 0, 0, 0, 0, 0, 0, VER_NT_WORKSTATION, VER_PRODUCT_TYPE, VER_EQUAL, STATUS_SUCCESS, TRUE},
      {"not a server", 0, 0, 0, 0, 0, 0, VER_NT_SERVER, VER_PRODUCT_TYPE, VER_EQUAL, STATUS_REVISION_MISMATCH, FALSE},
      {"suite has single-user terminal", 0, 0, 0, 0, 0, VER_SUITE_SINGLEUSERTS, 0, VER_SUITENAME, VER_AND,
       STATUS_SUCCESS, TRUE},
      {"suite lacks data center", 0, 0, 0, 0, 0, VER_SUITE_DATACENTER | VER_SUITE_SINGLEUSERTS, 0, VER_SUITENAME,
       VER_AND, STATUS_REVISION_MISMATCH, FALSE},
      {"suite has one of two", 0, 0, 0, 0, 0, VER_SUITE_DATACENTER | VER_SUITE_SINGLEUSERTS, 0, VER_SUITENAME, VER_OR,
       STATUS_SUCCESS, TRUE},
      {"no fields", 6, 0, 0, 0, 0, 0, 0, 0, VER_EQUAL, STATUS_INVALID_PARAMETER, FALSE},
  };
  for (const auto& c : cases) {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = c.major;
    want.dwMinorVersion = c.minor;
    want.dwBuildNumber = c.build;
    want.wServicePackMajor = c.spMajor;
    want.wServicePackMinor = c.spMinor;
    want.wSuiteMask = c.suite;
    want.wProductType = c.productType;
    // One condition serves all fields of a row. The row without fields borrows the major number to
    // get a usable mask, so its failure comes from the empty type mask alone.
    const ULONGLONG conditions = VerSetConditionMask(0, c.typeMask ? c.typeMask : VER_MAJORVERSION, c.condition);
    EXPECT_EQ(RtlVerifyVersionInfo(&want, c.typeMask, conditions), c.rtl) << c.what;
    // Clears the error of an earlier row, which could otherwise satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(VerifyVersionInfoW(&want, c.typeMask, conditions), c.told) << c.what;
    if (!c.told) {
      // A version that does not match and a request without fields both return FALSE; only the
      // error code tells them apart.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.typeMask ? ERROR_OLD_WIN_VERSION : ERROR_BAD_ARGUMENTS)) << c.what;
    }
  }
  // The narrow form compares the same fields.
  OSVERSIONINFOEXA narrow{};
  // Asks for exactly 6.3 while the machine is told as 6.2, so the mismatch must come back with the
  // same error as in the wide form.
  narrow.dwOSVersionInfoSize = sizeof(narrow);
  narrow.dwMajorVersion = 6;
  narrow.dwMinorVersion = 3;
  const ULONGLONG equal = VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL);
  EXPECT_FALSE(VerifyVersionInfoA(&narrow, VER_MAJORVERSION | VER_MINORVERSION, equal));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
}

TEST_F(VersionChecks, RecordSizesAndMissingIdentity) {
  OSVERSIONINFOW wrong{};
  // Four bytes short fits neither the plain nor the extended record. GetVersionExW reports it
  // through the last error, RtlGetVersion through its status.
  wrong.dwOSVersionInfoSize = sizeof(wrong) - 4;
  EXPECT_FALSE(GetVersionExW(&wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(RtlGetVersion(&wrong), STATUS_INVALID_PARAMETER);

  // The plain record leaves the extended fields of a larger buffer alone.
  OSVERSIONINFOEXW ex{};
  // The buffer is the extended record but declares the plain size. The mark 0xBEEF must survive,
  // while the major number of 6 shows that the plain part was filled.
  ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ex.wSuiteMask = 0xBEEF;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.wSuiteMask, 0xBEEF);
  EXPECT_EQ(ex.dwMajorVersion, 6u);

  // A second root, in which no machine is built, takes over from the fixture's. The version facts
  // are therefore missing, and all three calls have to fail instead of answering zeros.
  plat::testing::TempSysroot bare;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RtlGetVersion(&info), STATUS_UNSUCCESSFUL);
  DWORD product = 1;
  EXPECT_FALSE(GetProductInfo(10, 0, 0, 0, &product));
}

TEST_F(VersionChecks, FactsFollowTheRegistry) {
  // The identity is read at every call: a change in the store shows at once.
  HKEY key = nullptr;
  // Opens the key the fixture's machine already has; the right to set values is enough for the
  // write.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, plat::identity::kCurrentVersionKey, 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const std::wstring build = L"22000";
  // The build is stored as text, so its size in bytes includes the terminator: 6 characters for
  // "22000".
  ASSERT_EQ(RegSetValueExW(key, L"CurrentBuildNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(build.c_str()),
                           static_cast<DWORD>((build.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // The machine was built as 19045, so 22000 can only come from a new read of the store.
  EXPECT_EQ(TrueVersion().dwBuildNumber, 22000u);
}

}  // namespace
