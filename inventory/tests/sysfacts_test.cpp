// The system record: the OS block per machine profile, the Windows product key, the start and
// shutdown times, the local users.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/tenantinfo.h"
#include "inventory/collectors.h"
#include "inventory/tests/inventory_fixture.h"
#include "platform/base/time.h"
#include "platform/base/handles.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/sysinfo/identity.h"
#include "tools/sysroot/machine.h"

namespace inventory_test {
namespace {

using namespace inventory;
namespace id = plat::identity;

class SystemFacts : public Machine {
 protected:
  // Writes raw bytes with exactly the vector's length, so a test can also store a value of the
  // wrong size.
  static void Binary(const std::wstring& key, const wchar_t* name, const std::vector<BYTE>& bytes) {
    HKEY handle = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  // Opens the key without creating it, so the key must already exist.
  static void DeleteValue(const std::wstring& key, const wchar_t* name) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
    RegDeleteValueW(handle, name);
    RegCloseKey(handle);
  }
};

TEST_F(SystemFacts, OsBlockPerProfile) {
  struct Case {
    const char* profile;
    // Changes the freshly built machine before it is read; most rows have nothing to change.
    std::function<void()> arrange;
    const char* name;
    uint16_t osid;
    const char* version;
    const char* type;
    uint8_t servicePack;
  };
  // The texts pin the output to the character: two spaces before "Build" from Windows 7 on but one
  // for XP and 2003, and a trailing space in two names. Windows 11 is expected under the Windows
  // 10 name and Server 2022 under the 2019 one, while ARM64 has an empty system type. The last row
  // sets the unlicensed product type, which leaves the name without an edition.
  const Case cases[] = {
      {"win10-pro-x64", [] {}, "Microsoft Windows 10 Professional Edition", 10, "10.0.19045  Build 19045",
       "64 - Bit Operating System", 0},
      {"win11-pro-x64", [] {}, "Microsoft Windows 10 Professional Edition", 10, "10.0.22631  Build 22631",
       "64 - Bit Operating System", 0},
      {"win2022-std-x64", [] {}, "Microsoft Windows 10 Server 2019 Standard Edition", 11, "10.0.20348  Build 20348",
       "64 - Bit Operating System", 0},
      {"win2016-std-x64", [] {}, "Microsoft Windows 10 Server 2016 Standard Edition", 11, "10.0.14393  Build 14393",
       "64 - Bit Operating System", 0},
      {"win81-pro-x64", [] {}, "Microsoft Windows 8.1 Professional Edition", 8, "6.3.9600  Build 9600",
       "64 - Bit Operating System", 0},
      // Without the registry's build number the one the caller is told stays.
      {"win81-pro-x86", [] { DeleteValue(id::kCurrentVersionKey, L"CurrentBuildNumber"); },
       "Microsoft Windows 8.1 Professional Edition", 8, "6.3.9200  Build 9200", "32 - Bit Operating System", 0},
      {"win7-pro-x64", [] {}, "Microsoft Windows 7 Professional Edition", 5, "6.1.7601  Build 7601",
       "64 - Bit Operating System", 1},
      {"winxp-pro-x86", [] {}, "Microsoft Windows XP Professional", 3, "5.1.2600 Build 2600",
       "32 - Bit Operating System", 3},
      {"winxp-home-x86", [] {}, "Microsoft Windows XP Home Edition", 3, "5.1.2600 Build 2600",
       "32 - Bit Operating System", 3},
      {"winxp-pro-x64", [] {}, "Microsoft Windows XP Professional x64 Edition ", 3, "5.2.3790 Build 3790",
       "64 - Bit Operating System", 2},
      {"win2003-std-x86", [] {}, "Microsoft Windows Server 2003 Standard Edition", 2, "5.2.3790 Build 3790",
       "32 - Bit Operating System", 2},
      {"win2003-ent-x64", [] {}, "Microsoft Windows Server 2003 Enterprise x64 Edition", 2, "5.2.3790 Build 3790",
       "64 - Bit Operating System", 2},
      {"win2003-web-x86", [] {}, "Microsoft Windows Server 2003 Web Edition", 2, "5.2.3790 Build 3790",
       "32 - Bit Operating System", 2},
      {"win2003-ent-ia64", [] {}, "Microsoft Windows Server 2003 Enterprise Edition for Itanium-based Systems", 2,
       "5.2.3790 Build 3790", "64 - Bit Operating System", 2},
      {"win2003r2-std-x86", [] {}, "Microsoft Windows Server 2003 R2 Standard Edition", 2, "5.2.3790 Build 3790",
       "32 - Bit Operating System", 2},
      {"win10-pro-arm64", [] {}, "Microsoft Windows 10 Professional Edition", 10, "10.0.19045  Build 19045", "", 0},
      {"win10-pro-x64", [] { SetDword(id::kMachineFactsKey, L"ProductInfo", 0xABCDABCD); }, "Microsoft Windows 10 ", 10,
       "10.0.19045  Build 19045", "64 - Bit Operating System", 0},
  };
  for (const Case& c : cases) {
    // The machine has to be built before arrange runs, because arrange edits the registry of that
    // machine.
    ASSERT_TRUE(sysroot::BuildMachineHere(c.profile)) << c.profile;
    c.arrange();
    SystemRecord os;
    uint32_t error = 99;
    ASSERT_TRUE(GetSystemOsInfo(&os, &error)) << c.profile;
    EXPECT_EQ(error, 0u) << c.profile;
    EXPECT_EQ(os.OSName, c.name) << c.profile;
    EXPECT_EQ(os.OSID, c.osid) << c.profile;
    EXPECT_EQ(os.OSVersion, c.version) << c.profile;
    EXPECT_EQ(os.OSSystemType, c.type) << c.profile;
    EXPECT_EQ(os.OSServicePack, c.servicePack) << c.profile;
    EXPECT_EQ(os.OSManufacturer, "Microsoft Corporation") << c.profile;
    EXPECT_EQ(os.PlatformID, 0) << c.profile;
    EXPECT_FALSE(os.OSPartialKey.empty()) << c.profile;
  }
  // This line comes from the unlicensed product type of the last row.
  EXPECT_NE(Log().find("***UNLICENSED COPY***"), std::string::npos);
}

// The 15 key bytes of a key text, built by multiplying up its base-24 digits (the decoder divides).
std::vector<BYTE> EncodeKey(const std::wstring& grouped, bool newRule) {
  // A character's position is its digit, from B = 0 to 9 = 23. N is not among them, which frees it
  // to act as a marker under the newer rule.
  const std::wstring digits = L"BCDFGHJKMPQRTVWXY2346789";
  std::wstring key;
  for (wchar_t c : grouped)
    if (c != L'-') key += c;
  if (newRule) {
    // Under the newer rule the place of the N carries the first digit. The N is taken out and the
    // digit for its index goes to the front, so an N at index 5 becomes a leading H and the key is
    // back to 25 digits. The text must contain an N when newRule is set.
    const size_t n = key.find(L'N');
    key.erase(n, 1);
    key.insert(key.begin(), digits[n]);
  }
  // The buffer has the full record length of 164 bytes; the key occupies bytes 52 to 66, lowest
  // byte first.
  std::vector<BYTE> value(164, 0);
  for (wchar_t c : key) {
    // Multiplies the 15-byte number by 24 and adds the new digit, which enters as the first carry.
    // The carry moves from byte 52 up to 66 and ends at 0, because 25 digits need less than 115 of
    // the 120 bits.
    unsigned carry = static_cast<unsigned>(digits.find(c));
    for (size_t i = 52; i <= 66; ++i) {
      carry += value[i] * 24u;
      value[i] = static_cast<BYTE>(carry & 0xFF);
      carry >>= 8;
    }
  }
  // Bit 3 of the top byte is bit 115 of the number, just above what 25 digits can reach, so
  // setting it cannot disturb the key.
  if (newRule) value[66] |= 0x08;  // the flag the newer rule clears
  return value;
}

TEST_F(SystemFacts, ProductKeyVectors) {
  const std::vector<BYTE> zeros(164, 0);
  EXPECT_EQ(DecodeProductKey(zeros.data(), true), L"NBBBB-BBBBB-BBBBB-BBBBB-BBBBB");
  EXPECT_EQ(DecodeProductKey(zeros.data(), false), L"BBBBB-BBBBB-BBBBB-BBBBB-BBBBB");
  struct Case {
    const wchar_t* key;
    bool newRule;
  };
  // The rows cover the limits: the largest digit in all 25 places, an N at index 0, and an N at
  // index 23, the last place a digit can name.
  const Case cases[] = {
      {L"BCDFG-HJKMP-QRTVW-XY234-6789B", false}, {L"99999-99999-99999-99999-99999", false},
      {L"YTMG3-N6DKC-DKB77-7M9GH-8HVX7", true},  {L"NPPR9-FWDCX-D2C8J-H872K-2YT43", true},
      {L"BCDFG-HJKMP-QRTVW-XY234-678N9", true},
  };
  // The encoder multiplies where the decoder divides, so a mistake in either one breaks the round
  // trip.
  for (const Case& c : cases)
    EXPECT_EQ(DecodeProductKey(EncodeKey(c.key, c.newRule).data(), c.newRule), c.key) << c.key;
}

TEST_F(SystemFacts, PartialKeyIsTheEncipheredKeyAndAnUnreadableKeyIsNoFailure) {
  const std::wstring key = L"W269N-WFGWX-YVC9B-4J6C9-T83GX";
  Binary(id::kCurrentVersionKey, L"DigitalProductId", EncodeKey(key, true));
  std::wstring read;
  uint32_t error = 0;
  ASSERT_TRUE(GetWindowsKey(true, read, &error));
  EXPECT_EQ(read, key);
  SystemRecord os;
  ASSERT_TRUE(GetSystemOsInfo(&os, &error));
  char plain[260] = {};
  // Despite its name, OSPartialKey holds the whole key in enciphered form: deciphering it must
  // give back all five groups.
  ASSERT_TRUE(DecodeDecryptTenantInfo(os.OSPartialKey.c_str(), 1, plain, sizeof(plain)));
  EXPECT_STREQ(plain, "W269N-WFGWX-YVC9B-4J6C9-T83GX");
  EXPECT_EQ(Log().find("W269N"), std::string::npos);  // the key never reaches the log

  // A value longer than the record, or none: no key, error 5001, and the OS block goes on.
  Binary(id::kCurrentVersionKey, L"DigitalProductId", std::vector<BYTE>(200, 1));
  // A marker text shows that a failed read leaves the caller's string untouched.
  read = L"kept";
  EXPECT_FALSE(GetWindowsKey(true, read, &error));
  EXPECT_EQ(error, 5001u);
  EXPECT_EQ(read, L"kept");
  // The first pass still has the 200-byte value from above, the second has none at all.
  for (bool remove : {false, true}) {
    if (remove) DeleteValue(id::kCurrentVersionKey, L"DigitalProductId");
    SystemRecord without;
    error = 99;
    ASSERT_TRUE(GetSystemOsInfo(&without, &error));
    // GetWindowsKey's 5001 must not come through here: the OS block succeeds with an empty key and
    // its name filled in.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(without.OSPartialKey, "");
    EXPECT_EQ(without.OSName, "Microsoft Windows 10 Professional Edition");
  }
}

// Tells whether this process currently has the debug privilege switched on, not merely whether its
// token holds it. Failures are recorded with EXPECT, since the function returns a value.
bool DebugPrivilegeEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  PRIVILEGE_SET set{};
  set.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &set.Privilege[0].Luid));
  // Starts as TRUE, so if PrivilegeCheck failed without setting it, the caller's EXPECT_FALSE
  // would fail as well.
  BOOL on = TRUE;
  EXPECT_TRUE(PrivilegeCheck(token, &set, &on));
  CloseHandle(token);
  return on != FALSE;
}

TEST_F(SystemFacts, StartAndShutdownTimes) {
  struct Case {
    const char* tz;
    int64_t offset;  // the UTC fields read as local standard time
  };
  // The expected times follow from taking UTC clock fields for local ones. In a zone one hour
  // ahead, 12:00 UTC is read as 12:00 local, which is 11:00 UTC, hence -3600; five hours behind
  // gives +18000. Summer time plays no part in the offset.
  for (const Case& c : {Case{"UTC0", 0}, Case{"CET-1CEST,M3.5.0,M10.5.0/3", -3600}, Case{"EST5EDT", 5 * 3600}}) {
    plat::testing::ScopedTimeZone zone(c.tz);
    SystemRecord system;
    uint32_t error = 99;
    ASSERT_TRUE(GetSystemOnOffInfo(&system, &error)) << c.tz;
    EXPECT_EQ(system.SystemLastShutDownTime, (sysroot::kShutdownTime + c.offset) * 1000) << c.tz;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond steps from 1601, so the epoch is moved to 1970 first and the
    // division by 10000000 gives seconds.
    const int64_t nowSeconds = (plat::FileTimeToInt(now) - plat::kUnixEpochIn100ns) / 10000000;
    EXPECT_GT(system.SystemStartTime, 0) << c.tz;
    // The start time carries the same zone offset, so the upper bound has to include it; the extra
    // second absorbs rounding.
    EXPECT_LE(system.SystemStartTime, (nowSeconds + c.offset + 1) * 1000) << c.tz;
  }
  // Query access is enough: the caller is left without the debug privilege.
  EXPECT_FALSE(DebugPrivilegeEnabled());

  DeleteValue(L"SYSTEM\\CurrentControlSet\\Control\\Windows", L"ShutdownTime");
  SystemRecord system;
  uint32_t error = 99;
  ASSERT_TRUE(GetSystemOnOffInfo(&system, &error));
  // A missing shutdown value gives -1 and does not fail the call.
  EXPECT_EQ(system.SystemLastShutDownTime, -1);
  // A process that is not found still gives true, with a null handle, so callers must test the
  // handle as well. Starting from another value proves that the null was written.
  HANDLE process = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(GetProcessHandleByName(L"no-such-program.exe", &process, &error));
  EXPECT_EQ(process, nullptr);
}

TEST_F(SystemFacts, LocalUsersOncePerAccount) {
  constexpr const wchar_t* kAccounts = L"SYSTEM\\SimulatedMachine\\Accounts\\";
  struct User {
    const wchar_t* name;
    DWORD rid;
    DWORD privilege;
    DWORD flags;
    DWORD lastLogon;
  };
  // Flag 2 marks a disabled account, and a LastLogon of 0 means no logon. The values are in
  // seconds, while the collector reports milliseconds.
  for (const User& u : {User{L"ana", 1001, 2, 0, 1700000000}, User{L"ghost", 1002, 1, 0, 0},
                        User{L"off", 1003, 1, 2, 1600000000}, User{L"Guest", 501, 0, 2, 0}}) {
    const std::wstring key = std::wstring(kAccounts) + L"Users\\" + u.name;
    SetDword(key, L"Rid", u.rid);
    SetDword(key, L"Privilege", u.privilege);
    SetDword(key, L"Flags", u.flags);
    SetDword(key, L"LastLogon", u.lastLogon);
  }
  // Writes a group's members as REG_MULTI_SZ: each name ends in a null, and one more null closes
  // the list.
  const auto group = [&](const wchar_t* name, const std::vector<std::wstring>& members) {
    std::wstring all;
    for (const auto& m : members) all += m + L'\0';
    all += L'\0';
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kAccounts) + L"Groups\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, L"Members", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.data()),
                   static_cast<DWORD>(all.size() * sizeof(WCHAR)));
    RegCloseKey(handle);
  };
  // The account ana is in two groups but must be reported once. DOMAIN\admins is no local account
  // and must not appear.
  group(L"Administrators", {L"ana", L"DOMAIN\\admins"});
  group(L"Guests", {L"Guest"});
  group(L"Users", {L"ana", L"ghost", L"off"});
  std::vector<UserEntry> users;
  uint32_t error = 99;
  ASSERT_TRUE(GetSystemLocalUserInfoList(&users, &error));
  EXPECT_EQ(error, 0u);
  struct Expected {
    const char* name;
    uint32_t type;
    int64_t lastLogon;
    uint8_t status;
    uint32_t id;
  };
  // The order follows the groups, Administrators, Guests, then Users, with an account placed where
  // it is first met. In these rows the type is the privilege plus one, disabled accounts have
  // status 0, and a missing logon becomes -1.
  const Expected expected[] = {
      {"ana", 3, 1700000000000, 1, 1001},
      {"Guest", 1, -1, 0, 501},
      {"ghost", 2, -1, 1, 1002},
      {"off", 2, 1600000000000, 0, 1003},
  };
  // Must stop the test on a mismatch, since the loop indexes expected by the size of users.
  ASSERT_EQ(users.size(), std::size(expected));
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].UserName, expected[i].name) << i;
    EXPECT_EQ(users[i].AccountType, expected[i].type) << i;
    EXPECT_EQ(users[i].LastLogonTime, expected[i].lastLogon) << i;
    EXPECT_EQ(users[i].AccountStatus, expected[i].status) << i;
    EXPECT_EQ(users[i].UserId, expected[i].id) << i;
  }
  SystemRecord system;
  // The full system record has to carry the same four accounts, so the user list is collected as
  // part of it.
  ASSERT_TRUE(GetSystemInformation(&system, &error));
  EXPECT_EQ(system.vtLocalUsers.size(), 4u);
  EXPECT_FALSE(system.strComputerName.empty());
}

}  // namespace
}  // namespace inventory_test
