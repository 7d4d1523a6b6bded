// GUID texts, apartments, object creation over the class registry, and the QueryInterface rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/module.h"
#include "platform/com/tests/comtest.h"
#include "platform/com/tests/testclass.h"

namespace {

using comtest::CLSID_TwoFaces;
using comtest::IAlpha;
using comtest::IBeta;
using comtest::IID_IAlpha;
using comtest::IID_IBeta;
using comtest::Ref;
using comtest::RefsOf;

// The bytes within each field differ, so a wrong byte order would show in the text.
constexpr GUID kSample = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Runs `body` on a thread of its own, which starts outside any apartment.
template <class Body>
void OnNewThread(Body body) {
  // Joins before returning, so the body may capture locals by reference, and a failure is reported
  // while the test is still running.
  std::thread(body).join();
}

TEST(Guids, TextFormRoundTripsAndMalformedTextsAreRefused) {
  wchar_t text[CHARS_IN_GUID];
  ASSERT_EQ(StringFromGUID2(kSample, text, CHARS_IN_GUID), CHARS_IN_GUID);
  EXPECT_STREQ(text, L"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  // One character short: the terminator needs its place too.
  EXPECT_EQ(StringFromGUID2(kSample, text, CHARS_IN_GUID - 1), 0);

  struct Case {
    const wchar_t* text;
    HRESULT expected;
  };
  // The malformed rows each break one rule: a missing brace at either end, a character after the
  // closing brace, a dash in the wrong place, a non-digit, a sign that a number parser would
  // accept, and texts that end early. The row with the moved dash still has 38 characters, so
  // length alone does not catch it.
  const Case cases[] = {
      {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}", S_OK},
      {L"{0123abcd-4567-89ef-0123-456789abcdef}", S_OK},  // either case
      {L"0123ABCD-4567-89EF-0123-456789ABCDEF", CO_E_CLASSSTRING},
      {L"{0123ABCD-4567-89EF-0123-456789ABCDEF", CO_E_CLASSSTRING},
      {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}x", CO_E_CLASSSTRING},
      {L"{0123ABCD-456789EF-0123-456789ABCDEF-}", CO_E_CLASSSTRING},
      {L"{0123ABCG-4567-89EF-0123-456789ABCDEF}", CO_E_CLASSSTRING},
      {L"{+123ABCD-4567-89EF-0123-456789ABCDEF}", CO_E_CLASSSTRING},
      {L"{0123ABCD}", CO_E_CLASSSTRING},
      {L"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    // Starts as a different identifier, so the check below can tell an untouched result from a
    // written one.
    CLSID clsid = IID_IUnknown;
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.expected) << c.text;
    EXPECT_TRUE(clsid == (c.expected == S_OK ? kSample : IID_IUnknown)) << c.text;
    IID iid = IID_IUnknown;
    EXPECT_EQ(IIDFromString(c.text, &iid), c.expected == S_OK ? S_OK : E_INVALIDARG) << c.text;
  }
  CLSID none = kSample;
  EXPECT_EQ(CLSIDFromString(nullptr, &none), S_OK);
  EXPECT_TRUE(none == CLSID_NULL);
}

TEST(Guids, NewGuidsAreRandomOfVersionFour) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_TRUE(a != b);
  for (const GUID& g : {a, b}) {
    // The version is the top four bits of Data3, and the variant the top two bits of Data4[0],
    // whatever the random bytes were.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
  }
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Apartments, InitialisationsBalanceAndModelsDoNotMix) {
  OnNewThread([] {
    // Markers for the table, not models: neither value is passed to CoInitializeEx.
    constexpr DWORD kLeave = ~0u;
    constexpr DWORD kPlain = ~1u;  // CoInitialize
    struct Step {
      DWORD model;
      HRESULT expected;
    };
    // The thread's count goes 1, 2, stays at 2 through the two refusals, then falls to 0, and the
    // third leave changes nothing. After that CoInitialize starts afresh; the S_FALSE that follows
    // shows it chose the apartment-threaded model. The last two leaves bring the count back to 0.
    const Step steps[] = {
        {COINIT_MULTITHREADED, S_OK},
        {COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY, S_FALSE},
        {kPlain, RPC_E_CHANGED_MODE},  // counts nothing
        {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, RPC_E_CHANGED_MODE},
        {kLeave, S_OK},
        {kLeave, S_OK},
        {kLeave, S_OK},  // one too many: the thread stays outside
        {kPlain, S_OK},  // a new model may start
        {COINIT_APARTMENTTHREADED, S_FALSE},
        {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
        {kLeave, S_OK},
        {kLeave, S_OK},
    };
    for (const Step& s : steps) {
      if (s.model == kLeave) {
        CoUninitialize();
      } else {
        const HRESULT hr = s.model == kPlain ? CoInitialize(nullptr) : CoInitializeEx(nullptr, s.model);
        EXPECT_EQ(hr, s.expected) << s.model;
      }
    }
    // Starts non-null, so the check that a failed creation clears the out pointer means something.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  });
}

// In a process of its own: the first call from a thread in an apartment sets the security, every
// later one is too late. Exits with 0 when that held.
[[noreturn]] void SetSecurityFromManyThreads() {
  const auto setSecurity = [] {
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                nullptr, EOAC_NONE, nullptr);
  };
  // This thread has not entered an apartment, so the call must be refused and must not use up the
  // one setting allowed.
  bool ok = setSecurity() == CO_E_NOTINITIALIZED;
  std::atomic<int> first{0};
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread enters its own apartment, calls once and leaves. Which one comes first does not
    // matter, just that one succeeds and the other seven are too late.
    threads.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const HRESULT hr = setSecurity();
      if (hr == S_OK) ++first;
      if (hr == RPC_E_TOO_LATE) ++late;
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  ok = ok && first == 1 && late == 7;
  // The exit code carries the result to the parent process, which runs the check on it.
  std::exit(ok ? 0 : 1);
}

TEST(Apartments, SecurityIsSetOncePerProcess) {
  // Security can be set once in a process, so the child must not inherit the state of earlier
  // tests. This style runs the test program again instead of merely forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
  EXPECT_EXIT(SetSecurityFromManyThreads(), ::testing::ExitedWithCode(0), "");

  comtest::TwoFaces* object = new comtest::TwoFaces;
  EXPECT_EQ(CoSetProxyBlanket(static_cast<IAlpha*>(object), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                              RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            S_OK);
  EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_INVALIDARG);
  // Gives back the creator's reference, which destroys the object.
  static_cast<IAlpha*>(object)->Release();
}

// A heap factory that counts its references and makes TwoFaces, for the registry's bookkeeping.
class CountedFactory final : public plat::com::Object<IClassFactory> {
 public:
  // Takes over from CreateObject after the aggregation check; a null out pointer is refused there.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return plat::com::CreateObject<comtest::TwoFaces>(iid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// Puts the test's thread in a multithreaded apartment for the length of the test. Expecting S_OK,
// not S_FALSE, also shows that no earlier test left the thread initialised.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    CoUninitialize();
    // Runs after the test body has ended, so objects held by its locals are gone by then.
    EXPECT_EQ(comtest::liveObjects, 0);  // every object made was released
  }
};

// The fixture's members are built before SetUp runs, so the class is registered before the thread
// enters an apartment.
class RegisteredTest : public ComTest {
 protected:
  // Declared before the registration so that it is built first and destroyed last; the registry
  // would otherwise hold a factory that no longer exists.
  plat::com::ClassFactory<comtest::TwoFaces> factory_;
  plat::com::ClassRegistration registration_{CLSID_TwoFaces, &factory_};
};

TEST_F(RegisteredTest, CreationFindsTheClassAndAsksForTheInterface) {
  ASSERT_TRUE(registration_.registered());
  // Lives on the stack and serves as the outer object for the aggregation row. It is never
  // released to zero, which would delete it.
  comtest::TwoFaces outer;
  const CLSID unknown = {0x6D6F6374, 0x00FF, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  struct Case {
    const char* name;
    const CLSID& clsid;
    IUnknown* outer;
    DWORD context;
    const IID& iid;
    HRESULT expected;
  };
  // Each failing row changes one argument of a call that would otherwise succeed, so the expected
  // code points to that argument.
  const Case cases[] = {
      {"first interface", CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, S_OK},
      {"second interface", CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IBeta, S_OK},
      {"identity", CLSID_TwoFaces, nullptr, CLSCTX_ALL, IID_IUnknown, S_OK},
      {"dispatch base", CLSID_TwoFaces, nullptr, CLSCTX_SERVER, IID_IDispatch, S_OK},
      {"missing interface", CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, E_NOINTERFACE},
      {"unknown class", unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, REGDB_E_CLASSNOTREG},
      {"out of process", CLSID_TwoFaces, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlpha, REGDB_E_CLASSNOTREG},
      {"aggregation", CLSID_TwoFaces, static_cast<IAlpha*>(&outer), CLSCTX_INPROC_SERVER, IID_IAlpha,
       CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.expected) << c.name;
    if (c.expected != S_OK) {
      EXPECT_EQ(object, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(object, nullptr) << c.name;
    auto* unknown = static_cast<IUnknown*>(object);
    // The one reference is the caller's: CreateObject has dropped the creator's after
    // QueryInterface took its own.
    EXPECT_EQ(RefsOf(unknown), 1u) << c.name;
    unknown->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, nullptr), E_POINTER);
  // Shows that the objects made for the rejected interface were destroyed too, not just those
  // released above.
  EXPECT_EQ(comtest::liveObjects, 1);  // only `outer`
}

TEST_F(RegisteredTest, QueryInterfaceKeepsIdentityAndCountsReferences) {
  Ref<IAlpha> alpha;
  ASSERT_EQ(CoCreateInstance(CLSID_TwoFaces, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, alpha.out()), S_OK);
  Ref<IBeta> beta;
  ASSERT_EQ(alpha->QueryInterface(IID_IBeta, beta.out()), S_OK);
  EXPECT_EQ(beta->Beta(), 2);
  // Both interfaces share one count, so the reference held by beta is visible through alpha.
  EXPECT_EQ(RefsOf(alpha.get()), 2u);

  // Every way to IUnknown gives the same pointer; a way back gives the interface it started from.
  Ref<IUnknown> fromAlpha, fromBeta;
  ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, fromAlpha.out()), S_OK);
  ASSERT_EQ(beta->QueryInterface(IID_IUnknown, fromBeta.out()), S_OK);
  EXPECT_EQ(fromAlpha.get(), fromBeta.get());
  Ref<IAlpha> again;
  ASSERT_EQ(fromBeta->QueryInterface(IID_IAlpha, again.out()), S_OK);
  EXPECT_EQ(again.get(), alpha.get());
  Ref<IDispatch> dispatch;
  ASSERT_EQ(alpha->QueryInterface(IID_IDispatch, dispatch.out()), S_OK);
  // The dispatch interface is the base of IBeta, so the address must be the one reached through
  // beta.
  EXPECT_EQ(static_cast<void*>(dispatch.get()), static_cast<void*>(static_cast<IDispatch*>(beta.get())));
  // One each for alpha, beta, fromAlpha, fromBeta, again and dispatch.
  EXPECT_EQ(RefsOf(alpha.get()), 6u);

  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(alpha->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(alpha->QueryInterface(IID_IAlpha, nullptr), E_POINTER);
  // Neither refused query may have taken a reference.
  EXPECT_EQ(RefsOf(alpha.get()), 6u);

  // Dispatch members are not offered by this class.
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"Beta");
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(dispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);
}

TEST_F(ComTest, RegistryHoldsOneReferenceToEachFactoryWhileRegistered) {
  // On the heap with a real count, unlike the static factories, so the references the registry
  // takes can be seen.
  auto* factory = new CountedFactory;
  const CLSID clsid = {0x6D6F6374, 0x0100, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(RegisterClassObject(clsid, nullptr), E_INVALIDARG);
  ASSERT_EQ(RegisterClassObject(clsid, factory), S_OK);
  // One for the test and one for the registry.
  EXPECT_EQ(RefsOf(factory), 2u);
  EXPECT_EQ(RegisterClassObject(clsid, factory), CO_E_OBJISREG);
  // The refused second registration must leave no extra reference behind.
  EXPECT_EQ(RefsOf(factory), 2u);
  {
    Ref<IAlpha> made;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, made.out()), S_OK);
    EXPECT_EQ(RefsOf(factory), 2u);  // creation borrows the factory and gives it back
  }
  EXPECT_EQ(UnregisterClassObject(clsid), S_OK);
  EXPECT_EQ(UnregisterClassObject(clsid), CO_E_OBJNOTREG);
  // Just the test's own reference is left, which the last line of the test gives up.
  EXPECT_EQ(RefsOf(factory), 1u);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, &object), REGDB_E_CLASSNOTREG);
  factory->Release();
}

TEST_F(ComTest, LoadingAModuleByNameMakesItsClassesAvailable) {
  void* object = nullptr;
  // Shows that the class is not there beforehand, so the later success must come from loading the
  // module.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
            REGDB_E_CLASSNOTREG);
  HMODULE module = LoadLibraryW(L"platcomtest.dll");
  ASSERT_NE(module, nullptr);
  {
    // The inner scope releases the object before FreeLibrary, while the code of its Release is
    // still loaded.
    Ref<ITestCounter> counter;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, counter.out()),
              S_OK);
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(counter->Next(), 2);
  }
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
            REGDB_E_CLASSNOTREG);
}

// Threads register, use and withdraw classes of their own and contend for one shared class; the
// registry ends with every reference it took given back.
TEST(ClassRegistry, RegistrationIsThreadSafe) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Outlives all the threads; its count at the end shows whether the registry gave everything
  // back.
  auto* shared = new CountedFactory;
  const CLSID sharedClass = {0x6D6F6374, 0x0200, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  std::atomic<int> registered{0}, unregistered{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      auto* own = new CountedFactory;
      // The thread's number in Data3 gives each thread a class that no other thread touches.
      const CLSID ownClass = {0x6D6F6374, 0x0300, static_cast<WORD>(t), {0, 0, 0, 0, 0, 0, 0, 0}};
      for (int round = 0; round < kRounds; ++round) {
        if (RegisterClassObject(ownClass, own) != S_OK) ++failures;
        const HRESULT shareHr = RegisterClassObject(sharedClass, shared);
        if (shareHr == S_OK) ++registered;
        // Losing the race for the shared class is expected; another code is not.
        if (shareHr != S_OK && shareHr != CO_E_OBJISREG) ++failures;

        for (const CLSID* clsid : {&ownClass, &sharedClass}) {
          IAlpha* alpha = nullptr;
          const HRESULT hr =
              CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAlpha, reinterpret_cast<void**>(&alpha));
          if (hr == S_OK) {
            if (alpha->Alpha() != 1) ++failures;
            alpha->Release();
          } else if (clsid == &ownClass || hr != REGDB_E_CLASSNOTREG) {
            ++failures;  // the own class is there; the shared one may have been withdrawn
          }
        }
        if (UnregisterClassObject(ownClass) != S_OK) ++failures;
        // May withdraw a registration made by another thread, so the totals are compared at the
        // end rather than per thread.
        if (UnregisterClassObject(sharedClass) == S_OK) ++unregistered;
      }
      // The last round has withdrawn the class, so the registry must hold nothing of this factory.
      if (RefsOf(own) != 1) ++failures;
      own->Release();
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  if (UnregisterClassObject(sharedClass) == S_OK) ++unregistered;
  EXPECT_EQ(failures, 0);
  // Guards against a run in which the shared class was never registered and the equality below
  // would hold as 0 = 0.
  EXPECT_GT(registered, 0);
  // Each successful registration is ended by exactly one successful withdrawal, whichever thread
  // makes it.
  EXPECT_EQ(registered, unregistered);
  EXPECT_EQ(RefsOf(shared), 1u);
  shared->Release();
  EXPECT_EQ(comtest::liveObjects, 0);
}

}  // namespace
