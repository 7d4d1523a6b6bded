// The agent's firewall exceptions over the platform's firewall: what the wrappers add and remove,
// how they treat the calling thread's COM, and a stopped firewall.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/core/firewall.h"
#include "platform/base/module.h"
#include "platform/firewall/rulestore.h"
#include "platform/testing/testkit.h"

namespace {

namespace fw = plat::firewall;

// The tests hand this path to the wrappers and later compare it with what a stored rule holds, so
// it has to come back character for character.
constexpr const wchar_t* kAgent = L"C:\\Program Files\\Agent\\agentsvc.exe";

// Runs on a thread of its own, so that each case starts outside any COM apartment.
template <class F>
void OnNewThread(F f) {
  // The join makes the case finish before the test body goes on, so checks placed after
  // OnNewThread see its results. An ASSERT that fails inside the lambda returns from the lambda
  // alone; the rest of the test body still runs.
  std::thread(f).join();
}

// gtest builds a new fixture object for each test, so root_ gives each one its own sysroot. The
// tests rely on that: they count entries from zero and do not clean up after themselves.
class FirewallExceptionsTest : public ::testing::Test {
 protected:
  plat::testing::TempSysroot root_;
};

TEST_F(FirewallExceptionsTest, ApplicationIsAddedAndRemoved) {
  OnNewThread([] {
    ASSERT_TRUE(AddAppToWindowsFirewall(kAgent, L"Agent Service"));
    fw::AppEntry app;
    ASSERT_EQ(fw::FindApp(kAgent, app), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(app.name, L"Agent Service");
    EXPECT_TRUE(app.enabled);
    EXPECT_EQ(RemoveAppFromWindowsFirewall(kAgent), S_OK);
    EXPECT_TRUE(fw::ListApps().empty());
    // Removing an application exception twice is an error, unlike RemoveAppFromVistaFirewall,
    // which still succeeds once no rule is left.
    EXPECT_EQ(RemoveAppFromWindowsFirewall(kAgent), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  });
}

TEST_F(FirewallExceptionsTest, EmptyOrMissingNamesAddNothing) {
  OnNewThread([] {
    // The profile functions are called directly here, so the thread enters COM itself; the
    // one-call wrappers in the other tests are called without this step.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    INetFwProfile* profile = nullptr;
    ASSERT_EQ(WindowsFirewallInitialize(&profile), S_OK);
    // An empty name and a null name are told apart: the first gives E_OUTOFMEMORY, the second
    // E_POINTER.
    EXPECT_EQ(WindowsFirewallAddApp(profile, kAgent, L""), E_OUTOFMEMORY);
    EXPECT_EQ(WindowsFirewallAddApp(profile, kAgent, nullptr), E_POINTER);
    EXPECT_EQ(WindowsFirewallAddApp(nullptr, kAgent, L"Agent"), E_POINTER);
    EXPECT_EQ(WindowsFirewallAddPort(profile, 62102, NET_FW_IP_PROTOCOL_TCP, L""), E_OUTOFMEMORY);
    EXPECT_EQ(WindowsFirewallInitialize(nullptr), E_POINTER);
    // The profile is an interface pointer, so it has to be given up before CoUninitialize ends COM
    // on this thread.
    WindowsFirewallCleanup(profile);
    WindowsFirewallCleanup(nullptr);
    CoUninitialize();
    EXPECT_TRUE(fw::ListApps().empty());
    EXPECT_TRUE(fw::ListPorts().empty());
  });
}

TEST_F(FirewallExceptionsTest, TcpPortIsAddedAndRemoved) {
  OnNewThread([] {
    ASSERT_TRUE(AddPortToWindowsFirewall(L"Agent Port", 62102));
    fw::PortEntry port;
    // The wrapper takes no protocol, so looking the entry up under TCP shows which one it chose.
    ASSERT_EQ(fw::FindPort(62102, NET_FW_IP_PROTOCOL_TCP, port), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(port.name, L"Agent Port");
    EXPECT_TRUE(RemovePortFromWindowsFirewall(62102));
    EXPECT_TRUE(fw::ListPorts().empty());
    EXPECT_FALSE(RemovePortFromWindowsFirewall(62102));
    EXPECT_FALSE(AddPortToWindowsFirewall(L"Agent Port", 0));
  });
}

TEST_F(FirewallExceptionsTest, RulePairsAddUpAndRemovalTakesOnePair) {
  OnNewThread([] {
    ASSERT_TRUE(AddAppToVistaFirewall(kAgent, L"Agent"));
    ASSERT_TRUE(AddAppToVistaFirewall(kAgent, L"Agent"));
    // One call writes a UDP and a TCP rule, and a second call with the same name adds another pair
    // instead of replacing the first: 2 calls give 4 rules, with UDP at indexes 0 and 2 and TCP at
    // 1 and 3.
    auto rules = fw::ListRules();
    ASSERT_EQ(rules.size(), 4u);
    for (size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].name, L"Agent");
      EXPECT_EQ(rules[i].application, kAgent);
      EXPECT_EQ(rules[i].protocol, i % 2 == 0 ? 17 : 6);  // UDP first, then TCP
      EXPECT_EQ(rules[i].direction, NET_FW_RULE_DIR_IN);
      EXPECT_EQ(rules[i].profiles, NET_FW_PROFILE2_ALL);
      EXPECT_EQ(rules[i].action, NET_FW_ACTION_ALLOW);
      EXPECT_TRUE(rules[i].enabled);
    }
    // Rules are removed by name, one pair per call, so the count goes from 4 to 2 to 0.
    EXPECT_TRUE(RemoveAppFromVistaFirewall(L"Agent"));
    EXPECT_EQ(fw::ListRules().size(), 2u);
    EXPECT_TRUE(RemoveAppFromVistaFirewall(L"Agent"));
    EXPECT_TRUE(RemoveAppFromVistaFirewall(L"Agent"));  // nothing left: still reached the rules
    EXPECT_TRUE(fw::ListRules().empty());
    EXPECT_FALSE(AddAppToVistaFirewall(nullptr, L"Agent"));
    EXPECT_FALSE(AddAppToVistaFirewall(kAgent, L""));  // a rule without a name is refused
    EXPECT_FALSE(RemoveAppFromVistaFirewall(nullptr));
  });
}

TEST_F(FirewallExceptionsTest, ThreadInAnotherComModelKeepsItsCom) {
  OnNewThread([] {
    // The thread joins the multithreaded model first, and COM refuses a later change of model on
    // the same thread. The wrappers have to work with the COM they find and leave its count alone.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_TRUE(AddAppToWindowsFirewall(kAgent, L"Agent"));
    EXPECT_TRUE(AddAppToVistaFirewall(kAgent, L"Agent"));
    EXPECT_EQ(RemoveAppFromWindowsFirewall(kAgent), S_OK);
    // The thread's own initialisation is still the only one in force.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // The S_FALSE call above added a second reference, so two calls are needed to leave COM. Had a
    // wrapper left a reference behind, the switch to the apartment model below would fail instead
    // of giving S_OK.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  // These two are the one pair from AddAppToVistaFirewall; the application exception is kept in a
  // separate list and was removed above.
  EXPECT_EQ(fw::ListRules().size(), 2u);
}

TEST_F(FirewallExceptionsTest, WrappersLeaveTheThreadOutsideCom) {
  OnNewThread([] {
    ASSERT_TRUE(AddAppToWindowsFirewall(kAgent, L"Agent"));
    ASSERT_TRUE(AddAppToVistaFirewall(kAgent, L"Agent"));
    void* object = nullptr;
    // COM refuses to create an object on a thread that has not initialised it, so this error shows
    // that the wrappers undid their own initialisation.
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &object),
              CO_E_NOTINITIALIZED);
  });
}

TEST_F(FirewallExceptionsTest, StoppedFirewallFailsEveryWrapper) {
  ASSERT_EQ(fw::SetServiceRunning(false), static_cast<DWORD>(ERROR_SUCCESS));
  OnNewThread([] {
    EXPECT_FALSE(AddAppToWindowsFirewall(kAgent, L"Agent"));
    EXPECT_TRUE(FAILED(RemoveAppFromWindowsFirewall(kAgent)));
    EXPECT_FALSE(AddPortToWindowsFirewall(L"Agent Port", 62102));
    EXPECT_FALSE(AddAppToVistaFirewall(kAgent, L"Agent"));
    EXPECT_FALSE(RemoveAppFromVistaFirewall(L"Agent"));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // A junk value that is not null, so the null check below proves that a failed
    // WindowsFirewallInitialize clears the pointer.
    INetFwProfile* profile = reinterpret_cast<INetFwProfile*>(1);
    EXPECT_TRUE(FAILED(WindowsFirewallInitialize(&profile)));
    EXPECT_EQ(profile, nullptr);
    CoUninitialize();
  });
  EXPECT_TRUE(fw::ListApps().empty());
  EXPECT_TRUE(fw::ListRules().empty());
}

TEST(ModuleShortFolder, IsTheProgramFolderWithItsBackslash) {
  char folder[MAX_PATH];
  ASSERT_TRUE(GetModuleShortFolderPath(folder));
  char program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  // This constructor takes a character count, and the index of the last backslash plus one keeps
  // the backslash itself: for C:\A\b.exe the index is 4, so the first 5 characters, C:\A\, remain.
  const std::string expected(program, std::string(program).rfind('\\') + 1);
  EXPECT_EQ(std::string(folder), expected);
  EXPECT_FALSE(GetModuleShortFolderPath(nullptr));
}

}  // namespace
