// The WMI stand-in: connecting to namespaces, the WQL subset, typed properties, the bounded wait
// for a query's rows, and ROOT\WMI's network adapter classes against a fixture and the live host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/wbemcli.h"
#include "platform/com/wmiprovider.h"
#include "platform/netinfo/adapters.h"
#include "platform/testing/testkit.h"

namespace {

using plat::wmi::Answers;
using plat::wmi::Row;
using plat::wmi::ScopedProvider;
using plat::wmi::Value;

// Owns one interface reference: the call that fills out() hands it over and the destructor gives
// it back. Copying is deleted because two holders of one reference would release it twice.
template <class T>
class Held {
 public:
  Held() = default;
  ~Held() { reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Drops the reference held so far, then lends the address of the emptied slot. A holder can thus
  // be filled again without a leak, and it reads as null if the call fails without writing to it.
  T** out() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // Nulling the pointer lets the destructor run after an explicit reset without a second Release.
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A null text gives a null BSTR, and freeing null does nothing, so Connect can wrap its optional
// user name here and still pass null on to ConnectServer.
struct Bstr {
  explicit Bstr(const wchar_t* text) : s(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(s); }
  BSTR s;
};

// The variant has to be initialised before use, since VariantClear in the destructor reads its
// type to decide what to free.
struct Variant {
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  VARIANT v;
};

// A thread in the multithreaded apartment for the length of a test.
class WmiTest : public ::testing::Test {
 protected:
  // Tests for success rather than for S_OK, so that a success code such as S_FALSE passes too.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  // Runs after the test body has returned, so the holders local to a test have released their
  // interfaces before the apartment is closed.
  void TearDown() override { CoUninitialize(); }

  // Returns the first failure, whether from creating the locator or from the connection. The
  // locator is released on return, while `services` keeps the reference it was given.
  HRESULT Connect(const wchar_t* nameSpace, Held<IWbemServices>& services, const wchar_t* user = nullptr) {
    Held<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.out()));
    if (FAILED(hr)) return hr;
    Bstr resource(nameSpace), account(user);
    return locator->ConnectServer(resource.s, account.s, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  }

  // Runs a query and collects its objects (waiting without limit).
  HRESULT Query(IWbemServices* services, const wchar_t* text, std::vector<IWbemClassObject*>& objects,
                LONG flags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, const wchar_t* language = L"WQL") {
    Held<IEnumWbemClassObject> results;
    Bstr lang(language), query(text);
    HRESULT hr = services->ExecQuery(lang.s, query.s, flags, nullptr, results.out());
    if (FAILED(hr)) return hr;
    // Fetches one object per call. The end is recognised by a count of zero rather than by the
    // code from Next, and is reported as WBEM_S_NO_ERROR, so callers compare with a single success
    // code.
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
      // Objects collected before a failure stay in the vector, and the caller still has to release
      // them.
      if (FAILED(hr)) return hr;
      if (returned == 0) return WBEM_S_NO_ERROR;
      // The reference that came from Next moves into the vector, which holds raw pointers; each
      // caller pairs this with Release.
      objects.push_back(object);
    }
  }

  static std::wstring Text(IWbemClassObject* object, const wchar_t* name) {
    Variant value;
    if (FAILED(object->Get(name, 0, &value.v, nullptr, nullptr)) || value.v.vt != VT_BSTR) return L"<none>";
    // The length comes from the BSTR itself, so a zero character inside the text would not cut it
    // short.
    return std::wstring(value.v.bstrVal, SysStringLen(value.v.bstrVal));
  }

  static void Release(std::vector<IWbemClassObject*>& objects) {
    for (auto* o : objects) o->Release();
    objects.clear();
  }
};

// Two things of every kind of property a class may have.
HRESULT Things(std::vector<Row>& rows) {
  auto inner = std::make_shared<Row>(Row{L"Test_Inner", {{L"Address", Value::Bytes({1, 2, 3})}}});
  // Alpha carries the awkward values: a Path with backslashes and a quote, which a query has to
  // escape, a negative Delta, and a Size of 2^64 - 1, which no signed 64-bit type can hold.
  rows.push_back(Row{L"Test_Thing",
                     {{L"Name", Value::Text(L"Alpha")},
                      {L"Path", Value::Text(L"\\DEV\\A'1")},
                      {L"Count", Value::UInt32(7)},
                      {L"Delta", Value::Int32(-3)},
                      {L"Enabled", Value::Bool(true)},
                      {L"Size", Value::UInt64(18446744073709551615ull)},
                      {L"Installed", Value::DateTime(L"20240102030405.000000+000")},
                      {L"Tags", Value::Texts({L"x", L"y"})},
                      {L"Missing", Value::Null(CIM_STRING)},
                      {L"Inner", Value::Object(inner)}}});
  // Beta differs from Alpha in Name, Path, Count, Delta, Enabled and Size, so a condition on one
  // of these picks a single row. It also has the null date, the empty array and the null object;
  // Null takes the CIM type, which a null value could not show otherwise.
  rows.push_back(Row{L"Test_Thing",
                     {{L"Name", Value::Text(L"Beta")},
                      {L"Path", Value::Text(L"\\DEV\\B")},
                      {L"Count", Value::UInt32(9)},
                      {L"Delta", Value::Int32(4)},
                      {L"Enabled", Value::Bool(false)},
                      {L"Size", Value::UInt64(1)},
                      {L"Installed", Value::Null(CIM_DATETIME)},
                      {L"Tags", Value::Texts({})},
                      {L"Missing", Value::Null(CIM_STRING)},
                      {L"Inner", Value::Object(nullptr)}}});
  return WBEM_S_NO_ERROR;
}

// The provider is registered before connecting, and ROOT\TEST is then expected to exist.
// ROOT\NOTHING gets no provider and must be refused.
TEST_F(WmiTest, NamespacesAndCredentials) {
  const ScopedProvider things(L"ROOT\\TEST", L"Test_Thing", Things, Answers::kAtOnce);
  struct Case {
    const wchar_t* resource;
    const wchar_t* user;
    HRESULT expected;
  };
  // The accepted spellings differ in letter case, in the direction of the slashes and in how they
  // name the local machine ("." or "localhost"). Another host counts as an unknown namespace, and
  // a user name is refused even where the namespace exists.
  for (const Case& c : std::vector<Case>{{L"ROOT\\TEST", nullptr, WBEM_S_NO_ERROR},
                                         {L"root\\test", nullptr, WBEM_S_NO_ERROR},
                                         {L"\\\\.\\ROOT\\TEST", nullptr, WBEM_S_NO_ERROR},
                                         {L"//localhost/root/test", nullptr, WBEM_S_NO_ERROR},
                                         {L"ROOT\\WMI", nullptr, WBEM_S_NO_ERROR},
                                         {L"\\\\otherhost\\ROOT\\TEST", nullptr, WBEM_E_INVALID_NAMESPACE},
                                         {L"ROOT\\NOTHING", nullptr, WBEM_E_INVALID_NAMESPACE},
                                         {L"ROOT\\TEST", L"someone", WBEM_E_LOCAL_CREDENTIALS}}) {
    Held<IWbemServices> services;
    EXPECT_EQ(Connect(c.resource, services, c.user), c.expected) << c.resource;
    // The out pointer must agree with the code: set on success, null on each failure.
    EXPECT_EQ(services.get() != nullptr, c.expected == WBEM_S_NO_ERROR) << c.resource;
  }
}

// Runs each query against the same two rows and compares the names that come back, in order, so
// both the filter and the row order are checked.
TEST_F(WmiTest, QueriesOfTheSubset) {
  const ScopedProvider things(L"ROOT\\TEST", L"Test_Thing", Things, Answers::kAtOnce);
  Held<IWbemServices> services;
  ASSERT_EQ(Connect(L"ROOT\\TEST", services), WBEM_S_NO_ERROR);
  struct Case {
    const wchar_t* query;
    HRESULT expected;
    std::vector<std::wstring> names;  // the Name of each object
  };
  // Rules the table pins down: keywords, class names and text values match without regard to case,
  // and either quote works. Inside a text a backslash escapes, so the C++ literal
  // '\\\\DEV\\\\A\\'1' reaches the parser as '\\DEV\\A\'1' and means \DEV\A'1. A null or unknown
  // property matches no row but is no error. Conditions join with OR, not AND, and a row that
  // meets two of them comes once. The twenty nines exceed 18446744073709551615, the largest 64-bit
  // value, and make the query invalid.
  const std::vector<Case> cases = {
      {L"SELECT * FROM Test_Thing", WBEM_S_NO_ERROR, {L"Alpha", L"Beta"}},
      {L"select name, count from test_thing", WBEM_S_NO_ERROR, {L"Alpha", L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'beta'", WBEM_S_NO_ERROR, {L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Name = \"ALPHA\"", WBEM_S_NO_ERROR, {L"Alpha"}},
      {L"SELECT * FROM Test_Thing WHERE Path = '\\\\DEV\\\\A\\'1'", WBEM_S_NO_ERROR, {L"Alpha"}},
      {L"SELECT * FROM Test_Thing WHERE Count = 9", WBEM_S_NO_ERROR, {L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Delta = -3", WBEM_S_NO_ERROR, {L"Alpha"}},
      {L"SELECT * FROM Test_Thing WHERE Enabled = TRUE", WBEM_S_NO_ERROR, {L"Alpha"}},
      {L"SELECT * FROM Test_Thing WHERE Size = 1", WBEM_S_NO_ERROR, {L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Missing = 'x'", WBEM_S_NO_ERROR, {}},
      {L"SELECT * FROM Test_Thing WHERE Nothing = 'x'", WBEM_S_NO_ERROR, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'alpha' OR Name = 'BETA'", WBEM_S_NO_ERROR, {L"Alpha", L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Gamma' or Count = 9 OR Name = 'Beta'", WBEM_S_NO_ERROR, {L"Beta"}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Gamma' OR Missing = 'x'", WBEM_S_NO_ERROR, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Alpha' OR", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Alpha' OR OR Name = 'Beta'", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Alpha' AND Count = 7", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'Alpha' ORName = 'Beta'", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Other", WBEM_E_INVALID_CLASS, {}},
      {L"SELECT FROM Test_Thing", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * Test_Thing", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Name = 'open", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Name 'x'", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing WHERE Count = 99999999999999999999", WBEM_E_INVALID_QUERY, {}},
      {L"SELECT * FROM Test_Thing; DELETE", WBEM_E_INVALID_QUERY, {}},
  };
  for (const Case& c : cases) {
    std::vector<IWbemClassObject*> objects;
    // EXPECT rather than ASSERT, so one failing query does not hide the results of the others.
    // Refused queries leave `objects` empty, which matches their empty list of names.
    EXPECT_EQ(Query(services.get(), c.query, objects), c.expected) << c.query;
    std::vector<std::wstring> names;
    for (auto* o : objects) names.push_back(Text(o, L"Name"));
    EXPECT_EQ(names, c.names) << c.query;
    Release(objects);
  }
  std::vector<IWbemClassObject*> objects;
  // The query text is valid, so the refusal can come only from the language name.
  EXPECT_EQ(Query(services.get(), L"SELECT * FROM Test_Thing", objects, 0, L"SQL"), WBEM_E_INVALID_QUERY_TYPE);
  // A projection hands out only the properties it names (and the class).
  ASSERT_EQ(Query(services.get(), L"SELECT Name FROM Test_Thing WHERE Count = 7", objects), WBEM_S_NO_ERROR);
  // Has to stop the test on failure, since objects[0] is read next.
  ASSERT_EQ(objects.size(), 1u);
  Variant value;
  // Count picked the row in the WHERE clause but was not selected: conditions see the whole row,
  // the caller only the projection.
  EXPECT_EQ(objects[0]->Get(L"Count", 0, &value.v, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(Text(objects[0], L"__CLASS"), L"Test_Thing");
  EXPECT_EQ(objects[0]->Get(nullptr, 0, &value.v, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  Release(objects);
}

// Checks how each kind of property arrives: its variant type, its CIM type, its flavor and, for
// scalars, its value as text.
TEST_F(WmiTest, PropertiesAsVariants) {
  const ScopedProvider things(L"ROOT\\TEST", L"Test_Thing", Things, Answers::kAtOnce);
  Held<IWbemServices> services;
  ASSERT_EQ(Connect(L"ROOT\\TEST", services), WBEM_S_NO_ERROR);
  std::vector<IWbemClassObject*> objects;
  ASSERT_EQ(Query(services.get(), L"SELECT * FROM Test_Thing", objects), WBEM_S_NO_ERROR);
  ASSERT_EQ(objects.size(), 2u);
  // The variant type and the CIM type are compared separately because one does not determine the
  // other: VT_BSTR carries strings, 64-bit integers and dates, and VT_I4 both signed and unsigned
  // 32-bit integers.
  struct Case {
    size_t object;
    const wchar_t* name;
    VARTYPE vt;
    CIMTYPE type;
    std::wstring text;  // the value as VariantChangeType gives it as text (for scalars)
  };
  // A null property has VT_NULL but keeps its declared CIM type, as Beta's Installed shows. An
  // array adds VT_ARRAY to the variant type and CIM_FLAG_ARRAY to the CIM type.
  const std::vector<Case> cases = {
      {0, L"Name", VT_BSTR, CIM_STRING, L"Alpha"},
      {0, L"Count", VT_I4, CIM_UINT32, L"7"},
      {0, L"Delta", VT_I4, CIM_SINT32, L"-3"},
      {0, L"Enabled", VT_BOOL, CIM_BOOLEAN, L"True"},
      {1, L"Enabled", VT_BOOL, CIM_BOOLEAN, L"False"},
      {0, L"Size", VT_BSTR, CIM_UINT64, L"18446744073709551615"},
      {0, L"Installed", VT_BSTR, CIM_DATETIME, L"20240102030405.000000+000"},
      {1, L"Installed", VT_NULL, CIM_DATETIME, L""},
      {0, L"Missing", VT_NULL, CIM_STRING, L""},
      {0, L"Tags", VT_ARRAY | VT_BSTR, CIM_STRING | CIM_FLAG_ARRAY, L""},
      {0, L"Inner", VT_UNKNOWN, CIM_OBJECT, L""},
      {1, L"Inner", VT_NULL, CIM_OBJECT, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant value;
    CIMTYPE type = 0;
    // Starts at a value different from the expected one, so a flavor that Get did not write would
    // be noticed.
    LONG flavor = -1;
    ASSERT_EQ(objects[c.object]->Get(c.name, 0, &value.v, &type, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(value.v.vt, c.vt);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_LOCAL);
    // Nulls, arrays and objects have no text form; VariantChangeType would answer
    // DISP_E_TYPEMISMATCH for them.
    if (!c.text.empty()) {
      Variant text;
      // Without VARIANT_ALPHABOOL a boolean would become "-1" or "0" instead of "True" or "False".
      ASSERT_EQ(VariantChangeType(&text.v, &value.v, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
      EXPECT_EQ(std::wstring(text.v.bstrVal, SysStringLen(text.v.bstrVal)), c.text);
    }
  }
  // The text array and the embedded object's byte array, element by element.
  Variant tags;
  ASSERT_EQ(objects[0]->Get(L"Tags", 0, &tags.v, nullptr, nullptr), WBEM_S_NO_ERROR);
  LONG upper = -1;
  ASSERT_EQ(SafeArrayGetUBound(tags.v.parray, 1, &upper), S_OK);
  // The upper bound is the last index, not the count: two elements counted from 0 give 1.
  EXPECT_EQ(upper, 1);
  for (LONG i = 0; i <= upper; ++i) {
    BSTR element = nullptr;
    ASSERT_EQ(SafeArrayGetElement(tags.v.parray, &i, &element), S_OK);
    EXPECT_EQ(std::wstring(element), i == 0 ? L"x" : L"y");
    // SafeArrayGetElement hands out a copy of the text, so the element is freed here while the
    // array keeps its own.
    SysFreeString(element);
  }
  Variant inner;
  ASSERT_EQ(objects[0]->Get(L"Inner", 0, &inner.v, nullptr, nullptr), WBEM_S_NO_ERROR);
  Held<IWbemClassObject> embedded;
  // The embedded object comes as a plain IUnknown. The query for IWbemClassObject adds a reference
  // that `embedded` drops, apart from the one the variant holds.
  ASSERT_EQ(inner.v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(embedded.out())), S_OK);
  EXPECT_EQ(Text(embedded.get(), L"__CLASS"), L"Test_Inner");
  Variant bytes;
  ASSERT_EQ(embedded->Get(L"Address", 0, &bytes.v, nullptr, nullptr), WBEM_S_NO_ERROR);
  ASSERT_EQ(bytes.v.vt, VT_ARRAY | VT_UI1);
  // Goes one index past the three bytes on purpose: index 3 must give DISP_E_BADINDEX and leave
  // `b` at 0xEE.
  for (LONG i = 0; i < 4; ++i) {
    BYTE b = 0xEE;
    EXPECT_EQ(SafeArrayGetElement(bytes.v.parray, &i, &b), i < 3 ? S_OK : DISP_E_BADINDEX) << i;
    EXPECT_EQ(b, i < 3 ? i + 1 : 0xEE) << i;
  }
  Release(objects);
}

// Rows of a provider that waits on something outside are gathered in the background: the caller's
// wait ends with its time-out, and a later wait gets the rows once they come.
TEST_F(WmiTest, WaitingForRowsIsBoundedByTheTimeOut) {
  std::promise<void> release;
  // A shared future can be copied, so the provider's lambda can capture it by value; a plain
  // std::future could not be captured that way.
  std::shared_future<void> released = release.get_future().share();
  // Registered without kAtOnce, unlike the providers of the tests above, and blocked until the
  // promise is fulfilled.
  const ScopedProvider slow(L"ROOT\\TEST", L"Test_Thing", [released](std::vector<Row>& rows) {
    released.wait();
    return Things(rows);
  });
  const ScopedProvider failing(L"ROOT\\TEST", L"Test_Failing",
                               [](std::vector<Row>&) -> HRESULT { return WBEM_E_FAILED; });
  Held<IWbemServices> services;
  ASSERT_EQ(Connect(L"ROOT\\TEST", services), WBEM_S_NO_ERROR);
  Held<IEnumWbemClassObject> results;
  Bstr wql(L"WQL"), query(L"SELECT * FROM Test_Thing");
  // The provider is still blocked at this point, so the call can succeed only if it returns before
  // the rows exist.
  ASSERT_EQ(services->ExecQuery(wql.s, query.s, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                results.out()),
            WBEM_S_NO_ERROR);
  IWbemClassObject* objects[3] = {};
  // A value other than 0, so that the check below proves Next sets the count on a time-out as
  // well.
  ULONG returned = 7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(results->Next(200, 1, objects, &returned), WBEM_S_TIMEDOUT);
  // Allows ten milliseconds less than the time-out, so a wait that measures slightly short still
  // passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(returned, 0u);
  // WBEM_INFINITE is -1 as a LONG; another negative time-out is an invalid parameter, not an
  // endless wait.
  EXPECT_EQ(results->Next(-5, 1, objects, &returned), WBEM_E_INVALID_PARAMETER);
  // Has to come after the timed-out wait and before the endless one, which could not finish while
  // the provider is blocked.
  release.set_value();
  // Three objects are asked for and two exist, so the code is WBEM_S_FALSE although both are
  // delivered. The earlier time-out has lost no row.
  EXPECT_EQ(results->Next(static_cast<LONG>(WBEM_INFINITE), 3, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 2u);
  for (ULONG i = 0; i < returned; ++i) objects[i]->Release();
  // Once the rows are used up, even a zero time-out reports the end and not WBEM_S_TIMEDOUT.
  EXPECT_EQ(results->Next(0, 1, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 0u);
  // The query was forward-only, so its enumerator cannot be rewound.
  EXPECT_EQ(results->Reset(), WBEM_E_INVALID_OPERATION);

  // A provider's failure reaches the caller: from Next in the background, else from the query.
  std::vector<IWbemClassObject*> none;
  // Query returns the first failing code from either ExecQuery or Next, so these two checks
  // compare the code but not which call produced it.
  EXPECT_EQ(Query(services.get(), L"SELECT * FROM Test_Failing", none), WBEM_E_FAILED);
  EXPECT_EQ(Query(services.get(), L"SELECT * FROM Test_Failing", none, 0), WBEM_E_FAILED);
}

// ROOT\WMI's adapter classes over the adapters fixture, with the factory addresses of its fixture.
TEST_F(WmiTest, NdisClassesFromTheFixture) {
  plat::testing::TempSysroot root;
  // eth0 and eth1 share a description on purpose: instance names have to be unique, so the second
  // is expected as "Office Adapter #2".
  plat::testing::WriteHostFile(root.Host("network/adapters.txt"),
                               "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 192.168.1.1 Office Adapter\n"
                               "eth1 00-1A-2B-3C-4D-5F - - Office Adapter\n"
                               "wlan0 02-00-00-00-00-01 10.0.0.2/8 - Wireless\n");
  // eth0 has no entry and wlan0's is not hexadecimal, which leaves eth1 as the one adapter with a
  // factory address.
  plat::testing::WriteHostFile(root.Host("network/permanent.txt"),
                               "# name address\neth1 00:AA:BB:CC:DD:EE\nwlan0 zz-00\n");
  Held<IWbemServices> services;
  ASSERT_EQ(Connect(L"ROOT\\WMI", services), WBEM_S_NO_ERROR);
  std::vector<IWbemClassObject*> objects;
  ASSERT_EQ(Query(services.get(), L"SELECT * FROM MSNdis_EnumerateAdapter", objects), WBEM_S_NO_ERROR);
  std::map<std::wstring, std::wstring> devices;
  // Keyed by instance name, so two adapters given the same name would collapse into one entry and
  // fail the comparison.
  for (auto* o : objects) devices[Text(o, L"InstanceName")] = Text(o, L"DeviceName");
  Release(objects);
  // Builds the expected device name from the interface name through the adapter's GUID. Widening
  // character by character is enough because GUID text is ASCII.
  auto device = [](const char* name) {
    const std::string guid = plat::netinfo::AdapterGuidName(name);
    return L"\\DEVICE\\" + std::wstring(guid.begin(), guid.end());
  };
  EXPECT_EQ(devices, (std::map<std::wstring, std::wstring>{{L"Office Adapter", device("eth0")},
                                                           {L"Office Adapter #2", device("eth1")},
                                                           {L"Wireless", device("wlan0")}}));

  ASSERT_EQ(Query(services.get(), L"SELECT * FROM MSNdis_EthernetPermanentAddress", objects), WBEM_S_NO_ERROR);
  ASSERT_EQ(objects.size(), 1u) << "only eth1 has a well-formed factory address";
  EXPECT_EQ(Text(objects[0], L"InstanceName"), L"Office Adapter #2");
  Variant embedded;
  ASSERT_EQ(objects[0]->Get(L"NdisPermanentAddress", 0, &embedded.v, nullptr, nullptr), WBEM_S_NO_ERROR);
  Held<IWbemClassObject> address;
  ASSERT_EQ(embedded.v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(address.out())), S_OK);
  Variant bytes;
  ASSERT_EQ(address->Get(L"Address", 0, &bytes.v, nullptr, nullptr), WBEM_S_NO_ERROR);
  BYTE* data = nullptr;
  // Access locks the array. It has to be unlocked before `bytes` goes out of scope, because a
  // locked array cannot be destroyed.
  ASSERT_EQ(SafeArrayAccessData(bytes.v.parray, reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + bytes.v.parray->rgsabound[0].cElements),
            (std::vector<BYTE>{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
  SafeArrayUnaccessData(bytes.v.parray);
  Release(objects);
}

// The host's interfaces: a factory address is what `ethtool -P` reports (all zeros: none).
TEST_F(WmiTest, NdisPermanentAddressesAreEthtools) {
  plat::testing::TempSysroot root;
  std::map<std::wstring, std::wstring> expected;  // interface name -> "AA-BB-..."
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename();
    // The loopback interface is not in the expected set, so a row for it would fail the test.
    if (name == "lo") continue;
    std::string out;
    // Error output is discarded; a missing tool gives empty output, which the assertion below
    // reports.
    if (FILE* p = popen(("ethtool -P " + name + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof(buffer), p)) out += buffer;
      pclose(p);
    }
    ASSERT_NE(out.find("Permanent address: "), std::string::npos) << "ethtool is needed (scripts/install-deps.sh)";
    // Keeps what follows the first ": ", so "Permanent address: 00:1a:2b:3c:4d:5e" becomes
    // "00:1a:2b:3c:4d:5e".
    std::string address = out.substr(out.find(": ") + 2);
    // If only blanks or nothing is left, find_last_not_of gives npos, and npos + 1 is 0, so the
    // whole text is erased and the interface is skipped below.
    address.erase(address.find_last_not_of("\n ") + 1);
    // "not set" or all zeros: none.
    if (address.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos ||
        address.find_first_not_of("0:") == std::string::npos) {
      continue;
    }
    std::wstring text;
    // Brings ethtool's form to the one built from the bytes further down: "00:1a" becomes "00-1A".
    for (char c : address) text.push_back(c == ':' ? L'-' : static_cast<wchar_t>(std::toupper(c)));
    expected[std::wstring(name.begin(), name.end())] = text;
  }
  Held<IWbemServices> services;
  ASSERT_EQ(Connect(L"ROOT\\WMI", services), WBEM_S_NO_ERROR);
  std::vector<IWbemClassObject*> objects;
  ASSERT_EQ(Query(services.get(), L"SELECT * FROM MSNdis_EthernetPermanentAddress", objects), WBEM_S_NO_ERROR);
  std::map<std::wstring, std::wstring> found;
  for (auto* o : objects) {
    Variant embedded, bytes;
    Held<IWbemClassObject> address;
    ASSERT_EQ(o->Get(L"NdisPermanentAddress", 0, &embedded.v, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(embedded.v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(address.out())), S_OK);
    ASSERT_EQ(address->Get(L"Address", 0, &bytes.v, nullptr, nullptr), WBEM_S_NO_ERROR);
    std::wstring text;
    for (LONG i = 0; i < static_cast<LONG>(bytes.v.parray->rgsabound[0].cElements); ++i) {
      BYTE b = 0;
      SafeArrayGetElement(bytes.v.parray, &i, &b);
      // Room for two digits and the terminator. The format keeps a leading zero, so 0x0A gives
      // "0A".
      wchar_t pair[4];
      std::swprintf(pair, 4, L"%02X", b);
      text += (i ? L"-" : L"") + std::wstring(pair);
    }
    // Compared with a map keyed by interface name, so the test also requires a host adapter's
    // instance name to be its interface name.
    found[Text(o, L"InstanceName")] = text;
  }
  Release(objects);
  // Comparing whole maps catches missing and surplus rows alike. On a host without factory
  // addresses both are empty and the test passes.
  EXPECT_EQ(found, expected);
}

}  // namespace
