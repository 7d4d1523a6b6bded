// Reading one property of a WMI object: absent (Get failed) and null leave the caller's field alone.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/com/wbemcli.h"

namespace inventory {

// A VARIANT that clears itself.
struct WmiValue {
  WmiValue() { VariantInit(&v); }
  ~WmiValue() { VariantClear(&v); }
  WmiValue(const WmiValue&) = delete;
  WmiValue& operator=(const WmiValue&) = delete;
  // True when the property was read and is not null.
  bool Read(IWbemClassObject* object, const wchar_t* name) {
    VariantClear(&v);
    return SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) && v.vt != VT_NULL && v.vt != VT_EMPTY;
  }
  bool IsText() const { return v.vt == VT_BSTR && v.bstrVal != nullptr; }
  std::wstring Text() const { return IsText() ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring(); }
  VARIANT v;
};

// Releases the enumerator and the current object on every path.
struct WmiObjects {
  explicit WmiObjects(IEnumWbemClassObject* e) : results(e) {}
  ~WmiObjects() {
    ReleaseObject();
    if (results != nullptr) results->Release();
  }
  WmiObjects(const WmiObjects&) = delete;
  WmiObjects& operator=(const WmiObjects&) = delete;
  // The next object, or false at the end.
  bool Next() {
    ReleaseObject();
    ULONG returned = 0;
    const HRESULT hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    return SUCCEEDED(hr) && returned == 1;
  }
  void ReleaseObject() {
    if (object != nullptr) object->Release();
    object = nullptr;
  }
  IEnumWbemClassObject* results;
  IWbemClassObject* object = nullptr;
};

}  // namespace inventory
