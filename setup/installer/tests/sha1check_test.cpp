// The SHA-1 certificate deprecation check: the operating system, the installed updates through
// WMI, the machinery failing, and the debug output it leaves.
#include "setup/installer/sha1check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/debugout.h"
#include "platform/com/apartment.h"
#include "platform/com/classes.h"
#include "platform/com/hotfixes.h"
#include "platform/com/wbemcli.h"
#include "platform/com/wmiprovider.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace {

using plat::wmi::Row;
using plat::wmi::Value;

// How WMI answers in a case: from the machine that was built, with an error, without the update
// class, or with one update reported in two rows.
enum class Wmi { kMachine, kFailing, kNoClass, kListsTwice };

struct Case {
  const char* profile;
  // An empty list removes the profile's updates too; it does not mean that they are left in place.
  std::vector<const wchar_t*> hotfixes;  // replace the profile's list
  Wmi wmi;
  bool deprecated;
  // Left empty, the trace is not compared and only the result counts.
  std::vector<std::string> trace;  // the debug output, COM security notes left out
};

// Shared by two cases that differ in cause but not in output: one of the two updates missing, and
// one of them listed twice.
const std::vector<std::string> kNoUpdateTrace = {
    "IsSha1CertDeprecated()::Start",
    "VZ_WINDOWS_7",
    "IsHotFixIDApplied() Start",
    "IsHotFixIDApplied() :: if(0 == uReturn)",
    "IsHotFixIDApplied() :: if(iCount != iChkHotFixCount)",
    "IsHotFixIDApplied() returned FALSE",
    "IsSha1CertDeprecated() Exit",
};

class Sha1CheckTest : public ::testing::Test {
 protected:
  // The id is kept for the process, so without this the next test would see this one's system.
  // Zero means that none is kept and the next query reads the machine again.
  void TearDown() override { setup::SetCachedOSID(0); }

  // Drops the whole update key and then makes one empty subkey for each id, since the subkey's
  // name alone stands for an installed update.
  static void SetHotfixes(const std::vector<const wchar_t*>& ids) {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, plat::wmi::kHotfixKey);
    for (const wchar_t* id : ids) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(plat::wmi::kHotfixKey) + L"\\" + id).c_str(), 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }

  // The debug output's lines without the notes on the process's COM security, which only the
  // process's first check sets.
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    // No file means that nothing was put out, which is an empty trace and not a failure.
    if (!std::filesystem::exists(root_.Host(kDebugOutputFile))) return lines;
    std::istringstream in(plat::testing::ReadHostFile(root_.Host(kDebugOutputFile)));
    std::string line;
    bool securityNote = false;
    while (std::getline(in, line)) {
      if (line.rfind("IsHotFixIDApplied() CoInitializeSecurity Failed", 0) == 0) {
        // Only the bare note is followed by a separate line with the code, so only then is the
        // next line dropped as well. A longer line with the same beginning is dropped alone.
        securityNote = line == "IsHotFixIDApplied() CoInitializeSecurity Failed";
        continue;
      }
      if (securityNote) {  // the failure's code follows its first note
        securityNote = false;
        continue;
      }
      lines.push_back(line);
    }
    return lines;
  }

  plat::testing::TempSysroot root_;
};

TEST_F(Sha1CheckTest, SystemsAndTheirUpdates) {
  const Row twice{L"Win32_QuickFixEngineering", {{L"HotFixID", Value::Text(L"KB4474419")}}};
  // Vista counts as deprecated whatever is installed. Windows 7 needs both KB4474419 and
  // KB4490628, and further updates do no harm. On Server 2008 the first one alone is enough, while
  // on 2008 R2 the second alone is not.
  const std::vector<Case> cases = {
      {"winvista-ultimate-x64", {}, Wmi::kMachine, true, {"IsSha1CertDeprecated()::Start", "VZ_WINDOWS_VISTA"}},
      {"winvista-business-x86",
       {L"KB4474419", L"KB4490628"},
       Wmi::kMachine,
       true,
       {"IsSha1CertDeprecated()::Start", "VZ_WINDOWS_VISTA"}},
      {"win7-pro-x64", {L"KB4474419"}, Wmi::kMachine, true, kNoUpdateTrace},
      {"win7-pro-x64",
       {L"KB4474419", L"KB4490628", L"KB0000001"},
       Wmi::kMachine,
       false,
       {"IsSha1CertDeprecated()::Start", "VZ_WINDOWS_7", "IsHotFixIDApplied() Start",
        "IsHotFixIDApplied() :: if(0 == uReturn)", "IsSha1CertDeprecated() Exit"}},
      // One update listed twice is not the two it takes.
      {"win7-pro-x64", {}, Wmi::kListsTwice, true, kNoUpdateTrace},
      {"win2008-ent-x64", {L"KB4474419"}, Wmi::kMachine, false, {}},
      {"win2008-std-x86", {}, Wmi::kMachine, true, {}},
      {"win2008r2-std-x64", {L"KB4490628"}, Wmi::kMachine, true, {}},
      {"win10-pro-x64", {}, Wmi::kMachine, false, {"IsSha1CertDeprecated()::Start", "default case"}},
      // WMI that does not answer refuses nobody.
      {"win7-pro-x64",
       {},
       Wmi::kFailing,
       false,
       {"IsSha1CertDeprecated()::Start", "VZ_WINDOWS_7", "IsHotFixIDApplied() Start",
        "IsHotFixIDApplied() ExecQuery Failed", "IsSha1CertDeprecated() Exit"}},
      {"win7-pro-x64",
       {},
       Wmi::kNoClass,
       false,
       {"IsSha1CertDeprecated()::Start", "VZ_WINDOWS_7", "IsHotFixIDApplied() Start",
        "IsHotFixIDApplied() ExecQuery Failed", "IsSha1CertDeprecated() Exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // The machine comes first, because building it brings the profile's own updates, which the
    // next line then replaces with the case's list.
    ASSERT_TRUE(sysroot::BuildMachineHere(c.profile));
    ASSERT_NO_FATAL_FAILURE(SetHotfixes(c.hotfixes));
    // The debug output is a file that grows, so lines of the previous case would otherwise turn up
    // in this one's trace.
    std::filesystem::remove(root_.Host(kDebugOutputFile));
    // Without this, each case after the first would be judged by the first one's operating system.
    setup::SetCachedOSID(0);
    // Lives for one pass of the loop, so the replaced class is gone before the next case asks the
    // machine again. It stays null for kMachine.
    std::unique_ptr<plat::wmi::ScopedProvider> provider;
    if (c.wmi == Wmi::kFailing) {
      provider = std::make_unique<plat::wmi::ScopedProvider>(L"ROOT\\CIMV2", L"Win32_QuickFixEngineering",
                                                             [](std::vector<Row>&) { return WBEM_E_FAILED; });
    } else if (c.wmi == Wmi::kNoClass) {
      // An empty provider takes the class away, so the query itself fails just as it does with
      // WBEM_E_FAILED, and the expected trace is the same.
      provider = std::make_unique<plat::wmi::ScopedProvider>(L"ROOT\\CIMV2", L"Win32_QuickFixEngineering",
                                                             plat::wmi::Provider());
    } else if (c.wmi == Wmi::kListsTwice) {
      provider = std::make_unique<plat::wmi::ScopedProvider>(L"ROOT\\CIMV2", L"Win32_QuickFixEngineering",
                                                             [twice](std::vector<Row>& rows) {
                                                               // Two rows with the same id: a check that merely
                                                               // counted matching rows would reach two and wrongly
                                                               // accept the machine.
                                                               rows = {twice, twice};
                                                               return WBEM_S_NO_ERROR;
                                                             });
    }
    EXPECT_EQ(setup::IsSha1CertDeprecated(), c.deprecated);
    if (!c.trace.empty()) {
      EXPECT_EQ(Trace(), c.trace);
    }
    // Every way through leaves the thread's apartment as it found it: outside any.
    void* object = nullptr;
    // COM refuses to create objects on a thread outside an apartment. Had the check left an
    // initialisation open on some path, this call would not return CO_E_NOTINITIALIZED.
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
              CO_E_NOTINITIALIZED);
  }
}

// The profiles of Windows 7 and Server 2008 R2 are machines kept up to date; the id is kept for the
// process once found.
TEST_F(Sha1CheckTest, ProfilesUpdatesAndTheKeptId) {
  ASSERT_TRUE(sysroot::BuildMachineHere("win7-pro-x64"));
  // The profile's updates are left as they come here, so the result also shows that it carries
  // both of the required ones.
  EXPECT_FALSE(setup::IsSha1CertDeprecated());
  EXPECT_EQ(setup::GetCachedOSID(), 50033u);
  ASSERT_TRUE(sysroot::BuildMachineHere("winvista-ultimate-x64"));
  // The machine is now Vista, yet the id of Windows 7 is still returned; only the reset to 0 below
  // brings the new id, 50026.
  EXPECT_EQ(setup::GetCachedOSID(), 50033u);
  setup::SetCachedOSID(0);
  EXPECT_EQ(setup::GetCachedOSID(), 50026u);
  struct stat info {};
  ASSERT_EQ(stat(root_.Host(kDebugOutputFile).c_str(), &info), 0);
  // The mask takes the group's and others' bits, so the owner's own rights are left open.
  EXPECT_EQ(info.st_mode & 0077, 0u);  // the debug output is the owner's
}

}  // namespace
