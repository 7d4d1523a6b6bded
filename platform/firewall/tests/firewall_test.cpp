// The firewall stand-in: COM apartments and object creation, and the rule store seen through the
// COM collections.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/firewall/netfw.h"
#include "platform/firewall/rulestore.h"
#include "platform/com/comref.h"
#include "platform/testing/testkit.h"

namespace {

namespace fw = plat::firewall;

// Takes over the BSTR: the text is copied out and the original freed, so a caller must not use or
// free `b` afterwards.
std::wstring Take(BSTR b) {
  // The length comes from the BSTR itself and not from its terminator, so a null character inside
  // the text would be kept.
  std::wstring text(b, SysStringLen(b));
  SysFreeString(b);
  return text;
}

// Runs each test inside an apartment and on a system root of its own. COM references held in a
// test body go out of scope before TearDown leaves the apartment.
class FirewallTest : public ::testing::Test {
 protected:
  // SUCCEEDED also accepts S_FALSE, which counts as an initialisation too and needs the same
  // CoUninitialize.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // Returns through a parameter because gtest's ASSERT macros need a void function. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  void Profile(ComRef<INetFwProfile>& profile) {
    ComRef<INetFwMgr> mgr;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, mgr.vout()), S_OK);
    ComRef<INetFwPolicy> policy;
    ASSERT_EQ(mgr->get_LocalPolicy(policy.out()), S_OK);
    ASSERT_EQ(policy->get_CurrentProfile(profile.out()), S_OK);
  }

  void Rules(ComRef<INetFwRules>& rules) {
    ComRef<INetFwPolicy2> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.vout()),
              S_OK);
    ASSERT_EQ(policy->get_Rules(rules.out()), S_OK);
  }

  // Setter results are dropped, so what comes back is the result of the creation or of Add. The
  // test with an empty name relies on that to see E_INVALIDARG.
  HRESULT AddApp(INetFwAuthorizedApplications* apps, const wchar_t* path, const wchar_t* name) {
    ComRef<INetFwAuthorizedApplication> app;
    HRESULT hr = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_INetFwAuthorizedApplication, app.vout());
    if (FAILED(hr)) return hr;
    app->put_ProcessImageFileName(ComString(path));
    app->put_Name(ComString(name));
    return apps->Add(app.get());
  }

  // The protocol is a parameter so that rules of one name can be told apart later. Enabled is set
  // because a RuleEntry starts out disabled.
  HRESULT AddRule(INetFwRules* rules, const wchar_t* name, LONG protocol) {
    ComRef<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, rule.vout());
    if (FAILED(hr)) return hr;
    rule->put_Name(ComString(name));
    rule->put_ApplicationName(ComString(L"C:\\Agent\\agentsvc.exe"));
    rule->put_Protocol(protocol);
    rule->put_Enabled(VARIANT_TRUE);
    return rules->Add(rule.get());
  }

  // As a member it exists before SetUp and outlives TearDown, so the root is there for as long as
  // the apartment is.
  plat::testing::TempSysroot root_;
};

// Apartment state belongs to a thread, so a new thread gives a start with no initialisation,
// whatever the test runner's own thread has done.
TEST(ComApartment, InitialisationsBalanceAndModelsDoNotMix) {
  std::thread([] {
    struct Step {
      DWORD model;  // or ~0u for CoUninitialize
      HRESULT expected;
    };
    // The count after each row runs 1, 2, 2, 1, 2, 1, 0, 1, 0. The refused model leaves it at 2,
    // and only at 0 is the other model accepted.
    const Step steps[] = {
        {COINIT_MULTITHREADED, S_OK},
        {COINIT_MULTITHREADED, S_FALSE},
        {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, RPC_E_CHANGED_MODE},  // counts nothing
        {~0u, S_OK},
        {COINIT_MULTITHREADED, S_FALSE},  // still inside the first initialisation
        {~0u, S_OK},
        {~0u, S_OK},
        {COINIT_APARTMENTTHREADED, S_OK},  // left completely: a new model may start
        {~0u, S_OK},
    };
    for (const Step& s : steps) {
      if (s.model == ~0u) {
        // Returns nothing, so `expected` is not looked at for these rows; the next initialisation
        // shows whether the count was right.
        CoUninitialize();
      } else {
        EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.expected) << s.model;
      }
    }
  }).join();
}

// Uses no fixture because the first call has to come before any CoInitializeEx on this thread.
TEST(ComApartment, CreationNeedsAnApartmentAKnownClassAndItsInterface) {
  plat::testing::TempSysroot root;
  // Starts non-null, so that the null seen after the failure must have been written by the call.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const CLSID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &object), REGDB_E_CLASSNOTREG);
  // The class is known but asked for only as a local server, which gives the same error as an
  // unknown class.
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_LOCAL_SERVER, IID_INetFwRule, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  CoUninitialize();
}

TEST(Bstrs, KeepTheirLengthAndTerminator) {
  BSTR b = SysAllocString(L"agent");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  // The terminator sits just past the five counted characters.
  EXPECT_EQ(b[5], L'\0');
  SysFreeString(b);
  b = SysAllocString(L"");
  ASSERT_NE(b, nullptr);  // an empty text is a string, not a null one
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
  // Null in gives null out, unlike the empty text above; length and free both accept that null.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST_F(FirewallTest, ObjectsAnswerForThemselvesAndTheirIdentityOnly) {
  ComRef<INetFwProfile> profile;
  Profile(profile);
  ComRef<INetFwRules> rules;
  Rules(rules);
  ComRef<IUnknown> rule;
  ASSERT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, rule.vout()), S_OK);
  struct Case {
    IUnknown* object;
    const IID& own;
    const IID& other;
  };
  const Case cases[] = {
      {profile.get(), IID_INetFwProfile, IID_INetFwRules},
      {rules.get(), IID_INetFwRules, IID_INetFwProfile},
      {rule.get(), IID_INetFwRule, IID_INetFwOpenPort},
  };
  for (const Case& c : cases) {
    void* own = nullptr;
    void* identity = nullptr;
    // Non-null on purpose: a refused QueryInterface has to clear it.
    void* other = reinterpret_cast<void*>(1);
    ASSERT_EQ(c.object->QueryInterface(c.own, &own), S_OK);
    ASSERT_EQ(c.object->QueryInterface(IID_IUnknown, &identity), S_OK);
    EXPECT_EQ(own, identity);  // one interface each: the identity is that interface
    EXPECT_EQ(c.object->QueryInterface(c.other, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Both queries added a reference, though the pointers are equal, so each needs its own
    // Release.
    static_cast<IUnknown*>(own)->Release();
    static_cast<IUnknown*>(identity)->Release();
  }
}

TEST_F(FirewallTest, StoppedServiceFailsTheManagerAndThePolicyOnly) {
  ASSERT_EQ(fw::SetServiceRunning(false), static_cast<DWORD>(ERROR_SUCCESS));
  void* object = nullptr;
  // Error 1062 (0x426) becomes 0x80070426.
  const HRESULT stopped = HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, &object), stopped);
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &object), stopped);
  ComRef<INetFwRule> rule;
  // A rule object can be made while the service is stopped; only the manager and the policy depend
  // on it.
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, rule.vout()), S_OK);
  // The same apartment sees the restart: the next creation succeeds without a new CoInitializeEx.
  ASSERT_EQ(fw::SetServiceRunning(true), static_cast<DWORD>(ERROR_SUCCESS));
  ComRef<INetFwPolicy2> policy;
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.vout()),
            S_OK);
}

TEST_F(FirewallTest, ApplicationsAreKeyedByPathIgnoringCase) {
  ComRef<INetFwProfile> profile;
  Profile(profile);
  ComRef<INetFwAuthorizedApplications> apps;
  ASSERT_EQ(profile->get_AuthorizedApplications(apps.out()), S_OK);

  EXPECT_EQ(AddApp(apps.get(), L"C:\\Agent\\agentsvc.exe", L"Agent"), S_OK);
  EXPECT_EQ(AddApp(apps.get(), L"c:\\agent\\AGENTSVC.EXE", L"Agent renamed"), S_OK);  // replaces
  // A refused entry must not be stored, which the count of 1 below confirms.
  EXPECT_EQ(AddApp(apps.get(), L"C:\\Agent\\other.exe", L""), E_INVALIDARG);
  LONG count = 0;
  ASSERT_EQ(apps->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);

  ComRef<INetFwAuthorizedApplication> found;
  ASSERT_EQ(apps->Item(ComString(L"C:\\AGENT\\agentsvc.exe"), found.out()), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(found->get_Name(&name), S_OK);
  EXPECT_EQ(Take(name), L"Agent renamed");
  // Starts as false, so true has to come from the object; AddApp never sets it, which makes this
  // the default.
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ASSERT_EQ(found->get_Enabled(&enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_TRUE);

  EXPECT_EQ(apps->Remove(ComString(L"C:\\Agent\\agentsvc.exe")), S_OK);
  EXPECT_EQ(apps->Remove(ComString(L"C:\\Agent\\agentsvc.exe")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ComRef<INetFwAuthorizedApplication> gone;
  EXPECT_EQ(apps->Item(ComString(L"C:\\Agent\\agentsvc.exe"), gone.out()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Looks at the store directly, past the COM collection.
  EXPECT_TRUE(fw::ListApps().empty());
}

TEST_F(FirewallTest, PortsAreKeyedByNumberAndProtocol) {
  ComRef<INetFwProfile> profile;
  Profile(profile);
  ComRef<INetFwOpenPorts> ports;
  ASSERT_EQ(profile->get_GloballyOpenPorts(ports.out()), S_OK);
  // One number under two protocols must give two entries, not a replacement.
  for (NET_FW_IP_PROTOCOL protocol : {NET_FW_IP_PROTOCOL_TCP, NET_FW_IP_PROTOCOL_UDP}) {
    ComRef<INetFwOpenPort> port;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort, port.vout()),
              S_OK);
    // The refusal leaves the object usable: the valid number is accepted next.
    EXPECT_EQ(port->put_Port(0), E_INVALIDARG);
    ASSERT_EQ(port->put_Port(62102), S_OK);
    ASSERT_EQ(port->put_Protocol(protocol), S_OK);
    ASSERT_EQ(port->put_Name(ComString(L"Agent port")), S_OK);
    ASSERT_EQ(ports->Add(port.get()), S_OK);
  }
  ASSERT_EQ(fw::ListPorts().size(), 2u);
  ASSERT_EQ(ports->Remove(62102, NET_FW_IP_PROTOCOL_TCP), S_OK);
  fw::PortEntry left;
  EXPECT_EQ(fw::FindPort(62102, NET_FW_IP_PROTOCOL_TCP, left), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(fw::FindPort(62102, NET_FW_IP_PROTOCOL_UDP, left), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(left.name, L"Agent port");
  // The UDP entry of the same number is still there and must not satisfy a removal for TCP.
  EXPECT_EQ(ports->Remove(62102, NET_FW_IP_PROTOCOL_TCP), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(FirewallTest, RulesShareNamesAndRemoveTakesTheFirstOnly) {
  ComRef<INetFwRules> rules;
  Rules(rules);
  // The two "Agent" rules differ by protocol, 17 then 6, which shows below which one was found or
  // removed.
  ASSERT_EQ(AddRule(rules.get(), L"Agent", 17), S_OK);
  ASSERT_EQ(AddRule(rules.get(), L"Other", 6), S_OK);
  ASSERT_EQ(AddRule(rules.get(), L"Agent", 6), S_OK);
  EXPECT_EQ(AddRule(rules.get(), L"", 6), E_INVALIDARG);

  ComRef<INetFwRule> first;
  // Lower case finds "Agent", so rule names are matched ignoring case, and 17 proves it is the
  // earlier one.
  ASSERT_EQ(rules->Item(ComString(L"agent"), first.out()), S_OK);
  LONG protocol = 0;
  ASSERT_EQ(first->get_Protocol(&protocol), S_OK);
  EXPECT_EQ(protocol, 17);

  // Takes out the rule with 17; "Other" and the "Agent" with 6 remain in their order.
  ASSERT_EQ(rules->Remove(ComString(L"Agent")), S_OK);
  const auto left = fw::ListRules();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, L"Other");
  EXPECT_EQ(left[1].name, L"Agent");
  EXPECT_EQ(left[1].protocol, 6);
  EXPECT_TRUE(left[1].enabled);
  EXPECT_EQ(left[1].application, L"C:\\Agent\\agentsvc.exe");

  EXPECT_EQ(rules->Remove(ComString(L"Agent")), S_OK);
  // Differs from applications and ports, where removing an absent entry is an error; the store's
  // own RemoveFirstRule reports ERROR_FILE_NOT_FOUND here.
  EXPECT_EQ(rules->Remove(ComString(L"Agent")), S_OK);  // none left: still a success
  LONG count = 0;
  ASSERT_EQ(rules->get_Count(&count), S_OK);
  // Three rules were added and two removed, so "Other" is left; the nameless one was never stored.
  EXPECT_EQ(count, 1);
}

}  // namespace
