// The SHA-1 certificate deprecation check of the installer.
#include "setup/installer/sha1check.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <set>
#include <string>

#include "agent/core/osversion.h"
#include "platform/base/debugout.h"
#include "platform/base/scope_guard.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/classes.h"
#include "platform/com/variant.h"
#include "platform/com/wbemcli.h"

namespace setup {
namespace {

// Ids that GetCachedOSID is compared with. The 32-bit and x64 ids of one system are handled alike,
// but both have to be listed in the switch below.
constexpr DWORD kVista = 50001;
constexpr DWORD kVista64 = 50026;
constexpr DWORD kServer2008 = 50002;
constexpr DWORD kServer2008x64 = 50029;
constexpr DWORD kServer2008R2 = 50030;
constexpr DWORD kServer2008R2x64 = 50031;
constexpr DWORD kWindows7 = 50032;
constexpr DWORD kWindows7x64 = 50033;

constexpr const wchar_t* kSigningUpdate = L"KB4474419";
constexpr const wchar_t* kServicingStackUpdate = L"KB4490628";

// Zero means that the id has not been looked up yet.
std::atomic<DWORD> cachedOsId{0};

// Takes the pointer by reference and clears it, so a null pointer or a second call does nothing.
template <class T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

void ReportSecurityFailure(HRESULT hr) {
  OutputDebugStringW(L"IsHotFixIDApplied() CoInitializeSecurity Failed");
  wchar_t code[16];
  // Prints the low word in decimal: RPC_E_TOO_LATE, 0x80010119, shows as 281. The last branch
  // below takes all remaining failures, so this number tells them apart and its text does not.
  std::swprintf(code, 16, L"%lu", static_cast<unsigned long>(hr & 0xFFFF));
  OutputDebugStringW(code);
  if (hr == RPC_E_TOO_LATE) {
    OutputDebugStringW(L"IsHotFixIDApplied() CoInitializeSecurity Failed:RPC_E_TOO_LATE");
  } else if (hr == RPC_E_NO_GOOD_SECURITY_PACKAGES) {
    OutputDebugStringW(L"IsHotFixIDApplied() CoInitializeSecurity Failed:RPC_E_NO_GOOD_SECURITY_PACKAGES");
  } else {
    OutputDebugStringW(L"IsHotFixIDApplied() CoInitializeSecurity Failed:E_OUT_OF_MEMORY");
  }
}

// The number of distinct hotfix ids among the query's objects; -1 when the enumeration fails.
int CountDistinctHotfixes(IEnumWbemClassObject* results) {
  std::set<std::wstring> ids;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    // A failure gives -1 so that the caller can tell it from 0, a query that worked and found
    // nothing. The normal end is a success code with no object returned, which the next test
    // catches.
    if (FAILED(hr)) return -1;
    if (returned == 0) {
      OutputDebugStringW(L"IsHotFixIDApplied() :: if(0 == uReturn)");
      break;
    }
    VARIANT id;
    VariantInit(&id);
    // An object without a string id is passed over and does not count.
    if (SUCCEEDED(object->Get(L"HotFixID", 0, &id, nullptr, nullptr)) && id.vt == VT_BSTR && id.bstrVal != nullptr) {
      // An update listed twice is still one update.
      std::wstring text(id.bstrVal, SysStringLen(id.bstrVal));
      // Upper case makes "kb4474419" and "KB4474419" the same entry in the set.
      for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
      ids.insert(text);
    }
    VariantClear(&id);
    object->Release();
  }
  return static_cast<int>(ids.size());
}

// The query's result with COM set up; `result` stays true on every failure of the machinery.
bool QueryHotfixes(DWORD osId) {
  // Server 2008 needs the signing update alone; the other ids, 0 among them, need the
  // servicing-stack update as well. The number must agree with the ids named in the query text,
  // because the count of ids found is compared with it.
  const int expected = (osId == kServer2008 || osId == kServer2008x64) ? 1 : 2;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* results = nullptr;
  // Runs on every way out, an exception included, and releases in the reverse order of creation.
  // As the guard belongs to this function, the interfaces are gone before the caller's guard calls
  // CoUninitialize.
  ScopeGuard release([&] {
    Release(results);
    Release(services);
    Release(locator);
  });
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator)))) {
    OutputDebugStringW(L"IsHotFixIDApplied() CoCreateInstance Failed");
    return true;
  }
  BSTR nameSpace = SysAllocString(L"ROOT\\CIMV2");
  const HRESULT connected =
      locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  SysFreeString(nameSpace);
  if (FAILED(connected)) {
    OutputDebugStringW(L"IsHotFixIDApplied() ConnectServer Failed");
    return true;
  }
  // Sets the security of this proxy itself, since the process-wide setup in IsHotFixIDApplied may
  // have failed and is not repeated.
  if (FAILED(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    OutputDebugStringW(L"IsHotFixIDApplied() CoSetProxyBlanket Failed");
    return true;
  }
  std::wstring text =
      std::wstring(L"SELECT * FROM Win32_QuickFixEngineering where HotFixID = \"") + kSigningUpdate + L"\"";
  if (expected == 2) text += std::wstring(L" OR HotFixID = \"") + kServicingStackUpdate + L"\"";
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(text.c_str());
  // With WBEM_FLAG_RETURN_IMMEDIATELY the call comes back before the query is done, so an error in
  // it may first appear while the objects are read. Forward-only results can be walked once.
  const HRESULT queried =
      services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &results);
  SysFreeString(query);
  SysFreeString(language);
  if (FAILED(queried)) {
    OutputDebugStringW(L"IsHotFixIDApplied() ExecQuery Failed");
    return true;
  }
  const int count = CountDistinctHotfixes(results);
  // A query that fails while its objects are read did not answer either.
  if (count < 0) {
    OutputDebugStringW(L"IsHotFixIDApplied() ExecQuery Failed");
    return true;
  }
  // Windows 7 with just one of its two updates gives 1 against 2 and is refused. This is the one
  // place where the function answers false.
  if (count != expected) {
    OutputDebugStringW(L"IsHotFixIDApplied() :: if(iCount != iChkHotFixCount)");
    return false;
  }
  return true;
}

}  // namespace

// Threads that arrive together on first use may both call GetOSID, and the later store stays. An
// id of 0 is not kept as an answer: the next call asks again.
DWORD GetCachedOSID() {
  DWORD id = cachedOsId.load();
  if (id == 0) {
    id = GetOSID();
    cachedOsId.store(id);
  }
  return id;
}

void SetCachedOSID(DWORD id) { cachedOsId.store(id); }

// Reads the kept id without looking it up, so GetCachedOSID has to run first, as
// IsSha1CertDeprecated does. With the id still 0, both updates would be expected.
bool IsHotFixIDApplied() {
  const DWORD osId = cachedOsId.load();
  OutputDebugStringW(L"IsHotFixIDApplied() Start");
  // This also fails on a thread already set up as a single-threaded apartment, and the updates
  // then count as installed.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    OutputDebugStringW(L"IsHotFixIDApplied() CoInitializeEx Failed");
    return true;
  }
  // Every way out after a successful initialisation balances it.
  ScopeGuard uninitialize([] { CoUninitialize(); });
  const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Reported but not fatal: RPC_E_TOO_LATE, for one, means that security was already set in this
  // process, and the query can still be made.
  if (FAILED(security)) ReportSecurityFailure(security);
  try {
    return QueryHotfixes(osId);
  } catch (...) {
    OutputDebugStringW(L"IsHotFixIDApplied() :: exception catch");
    return true;
  }
}

// Sorts the system by its id and runs the WMI query just for Server 2008, Server 2008 R2 and
// Windows 7. Vista is answered before COM is touched.
bool IsSha1CertDeprecated() {
  OutputDebugStringW(L"IsSha1CertDeprecated()::Start");
  const DWORD osId = GetCachedOSID();
  const wchar_t* name = nullptr;
  switch (osId) {
    case kVista:
    case kVista64:
      OutputDebugStringW(L"VZ_WINDOWS_VISTA");
      return true;
    case kServer2008:
    case kServer2008x64:
      name = L"VZ_WINDOWS_SERVER_2008";
      break;
    case kServer2008R2:
    case kServer2008R2x64:
      name = L"WINDOWS_SERVER_2008_R2";
      break;
    case kWindows7:
    case kWindows7x64:
      name = L"VZ_WINDOWS_7";
      break;
    // An id not listed above counts as not deprecated, without a query.
    default:
      OutputDebugStringW(L"default case");
      return false;
  }
  OutputDebugStringW(name);
  bool deprecated = false;
  if (!IsHotFixIDApplied()) {
    OutputDebugStringW(L"IsHotFixIDApplied() returned FALSE");
    deprecated = true;
  }
  OutputDebugStringW(L"IsSha1CertDeprecated() Exit");
  return deprecated;
}

}  // namespace setup
