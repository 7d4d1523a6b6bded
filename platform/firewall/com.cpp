/*
 * Counts COM initialisations per thread, lets objects be created only while that count is above
 * zero, and keeps length-prefixed strings on the malloc heap. Class and interface lookup is left
 * to CreateLayerObject. A BSTR points past its prefix into the block, so it must be released with
 * SysFreeString and not with free.
 */
#include "platform/firewall/com.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/firewall/comclasses.h"

namespace {

// The calling thread's apartment: how many successful initialisations are still to be balanced,
// and the model of the first one.
struct Apartment {
  unsigned depth = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

}  // namespace

extern "C" HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.depth == 0) {
    apartment.model = model;
    apartment.depth = 1;
    return S_OK;
  }
  // A refused call leaves the depth unchanged, so the caller must not balance it with
  // CoUninitialize; S_OK and S_FALSE both need one.
  if (apartment.model != model) return RPC_E_CHANGED_MODE;
  ++apartment.depth;
  return S_FALSE;
}

extern "C" HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

extern "C" void CoUninitialize() {
  if (apartment.depth > 0) --apartment.depth;
}

extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  return plat::com::CreateLayerObject(clsid, iid, object);
}

// A BSTR is preceded by its length in bytes (as the system counts them: UTF-16 units times two) and
// followed by a terminator.
namespace {
// Taking the larger value keeps the characters aligned for WCHAR, with the length still in the
// bytes right before them.
constexpr size_t kPrefix = sizeof(DWORD) > alignof(WCHAR) ? sizeof(DWORD) : alignof(WCHAR);
}

extern "C" BSTR SysAllocStringLen(const WCHAR* text, UINT length) {
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + (static_cast<size_t>(length) + 1) * sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  // Counts two bytes a character whatever sizeof(WCHAR) is: "abc" stores 6, and SysStringLen
  // returns 6 / 2 = 3.
  const DWORD bytes = length * 2;
  std::memcpy(block + kPrefix - sizeof(DWORD), &bytes, sizeof(bytes));
  auto* chars = reinterpret_cast<WCHAR*>(block + kPrefix);
  if (text != nullptr) {
    std::memcpy(chars, text, length * sizeof(WCHAR));
  } else {
    std::memset(chars, 0, length * sizeof(WCHAR));
  }
  chars[length] = L'\0';
  return chars;
}

extern "C" BSTR SysAllocString(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

extern "C" void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

extern "C" UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  DWORD bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(DWORD), sizeof(bytes));
  return bytes / 2;
}
