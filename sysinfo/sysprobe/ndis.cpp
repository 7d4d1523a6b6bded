// The adapters' permanent (factory) addresses through WMI: the NDIS name of an adapter, then its
// permanent address, each in a lookup of its own in ROOT\WMI.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/textconv.h"
#include "platform/com/com.h"
#include "platform/com/comref.h"
#include "platform/com/wbemcli.h"
#include "sysinfo/sysprobe/internal.h"

namespace sysprobe {

namespace {

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }

 private:
  VARIANT v_;
};

// COM joined for one lookup, left again at its end.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (ok_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

std::wstring Widen(const char* text) {
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, wide.data(), needed);
  wide.pop_back();
  return wide;
}

// A name placed in a quoted WQL text: a quote or a backslash in it would end the text or escape
// the next character, so each is escaped (the adapter names the system gives have neither).
std::wstring QuotedWql(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\'' || c == L'\\') out.push_back(L'\\');
    out.push_back(c);
  }
  return out;
}

// Runs one query in ROOT\WMI and hands out its first object, waiting at most until `deadline`.
// False when COM, the connection or the query fails, or no object came in time.
bool FirstWmiObject(const std::wstring& query, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool(IWbemClassObject*)>& use) {
  ComScope com;
  if (!com.ok()) return false;
  const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(security) && security != RPC_E_TOO_LATE) return false;
  ComRef<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(locator.out())))) {
    return false;
  }
  ComRef<IWbemServices> services;
  const ComString nameSpace(L"ROOT\\WMI");
  if (FAILED(locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out()))) {
    return false;
  }
  if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    return false;
  }
  ComRef<IEnumWbemClassObject> results;
  const ComString language(L"WQL");
  const ComString text(query.c_str());
  if (FAILED(services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 results.out()))) {
    return false;
  }
  // A WMI service that does not answer must not hold the caller: the wait is bounded.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  ComRef<IWbemClassObject> object;
  ULONG returned = 0;
  const HRESULT hr = results->Next(static_cast<LONG>(std::max<int64_t>(left.count(), 0)), 1, object.out(), &returned);
  if (hr != WBEM_S_NO_ERROR || returned != 1) return false;
  return use(object.get());
}

}  // namespace

bool GetNdisAdapterName(const char* adapterName, std::wstring& ndisName,
                        std::chrono::steady_clock::time_point deadline) {
  wchar_t query[512];
  if (std::swprintf(query, 512, L"SELECT * FROM MSNdis_EnumerateAdapter WHERE DeviceName = '\\\\DEVICE\\\\%ls'",
                    QuotedWql(Widen(adapterName)).c_str()) < 0) {
    return false;
  }
  return FirstWmiObject(query, deadline, [&](IWbemClassObject* object) {
    Variant name;
    if (FAILED(object->Get(L"InstanceName", 0, name.get(), nullptr, nullptr))) return false;
    if (name.get()->vt != VT_BSTR && FAILED(VariantChangeType(name.get(), name.get(), 0, VT_BSTR))) return false;
    const UINT length = SysStringLen(name.get()->bstrVal);
    if (length >= 512) return false;  // the name must fit the 512-character buffer
    ndisName.assign(name.get()->bstrVal, length);
    return true;
  });
}

bool GetNdisPermanentAddress(const std::wstring& ndisName, BYTE address[8],
                             std::chrono::steady_clock::time_point deadline) {
  wchar_t query[512];
  if (std::swprintf(query, 512, L"SELECT * FROM MSNdis_EthernetPermanentAddress WHERE InstanceName = '%ls'",
                    QuotedWql(ndisName).c_str()) < 0) {
    return false;
  }
  return FirstWmiObject(query, deadline, [&](IWbemClassObject* object) {
    Variant embedded;
    if (FAILED(object->Get(L"NdisPermanentAddress", 0, embedded.get(), nullptr, nullptr))) return false;
    if (embedded.get()->vt != VT_UNKNOWN || embedded.get()->punkVal == nullptr) return false;
    ComRef<IWbemClassObject> network;
    if (FAILED(
            embedded.get()->punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(network.out())))) {
      return false;
    }
    Variant bytes;
    if (FAILED(network->Get(L"Address", 0, bytes.get(), nullptr, nullptr))) return false;
    if (bytes.get()->vt != (VT_ARRAY | VT_UI1) || bytes.get()->parray == nullptr) return false;
    // Elements the array lacks leave their byte as it was.
    for (LONG i = 0; i < 8; ++i) {
      BYTE b = 0;
      if (SUCCEEDED(SafeArrayGetElement(bytes.get()->parray, &i, &b))) address[i] = b;
    }
    return true;
  });
}

}  // namespace sysprobe
