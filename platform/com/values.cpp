/*
 * Decides which types a variant or an array element may have, and copies or frees one value of
 * such a type. The table kTypes drives it all: FactsOf looks a type up there, the predicates judge
 * it by its kind, and CopyValue and FreeValue choose by kind how ownership is handled. Nested
 * variants go through VariantCopy and VariantClear, which come back here for their contents.
 */
#include "platform/com/values.h"

#include <cstring>

#include "platform/com/dispatch.h"

namespace plat::com {
namespace {

// Interface pointers are read and written as their own type (an IDispatch* slot is no IUnknown*).
template <class Interface>
void CopyReference(const void* from, void* to) {
  Interface* object = *static_cast<Interface* const*>(from);
  if (object != nullptr) object->AddRef();
  *static_cast<Interface**>(to) = object;
}

template <class Interface>
void DropReference(void* at) {
  // A reference to the slot itself, so the null lands in the caller's storage and freeing the
  // value again does nothing.
  Interface*& object = *static_cast<Interface**>(at);
  if (object != nullptr) object->Release();
  object = nullptr;
}

// A new integer type also needs a case in ReadInteger and a row in kRanges in variant.cpp.
constexpr TypeFacts kTypes[] = {
    {VT_EMPTY, Kind::kEmpty, 0},
    {VT_NULL, Kind::kNull, 0},
    {VT_I1, Kind::kSigned, 1},
    {VT_I2, Kind::kSigned, 2},
    {VT_I4, Kind::kSigned, 4},
    {VT_I8, Kind::kSigned, 8},
    {VT_INT, Kind::kSigned, 4},
    {VT_UI1, Kind::kUnsigned, 1},
    {VT_UI2, Kind::kUnsigned, 2},
    {VT_UI4, Kind::kUnsigned, 4},
    {VT_UI8, Kind::kUnsigned, 8},
    {VT_UINT, Kind::kUnsigned, 4},
    {VT_BOOL, Kind::kBool, sizeof(VARIANT_BOOL)},
    {VT_BSTR, Kind::kText, sizeof(BSTR)},
    {VT_UNKNOWN, Kind::kInterface, sizeof(IUnknown*)},
    {VT_DISPATCH, Kind::kInterface, sizeof(IDispatch*)},
    {VT_VARIANT, Kind::kVariant, sizeof(VARIANT)},
};

}  // namespace

const TypeFacts* FactsOf(VARTYPE base) {
  for (const TypeFacts& facts : kTypes) {
    if (facts.vt == base) return &facts;
  }
  return nullptr;
}

bool IsVariantType(VARTYPE vt) {
  // VT_ARRAY | VT_BSTR, for example, splits into the flag VT_ARRAY and the base type VT_BSTR. A
  // flag other than VT_ARRAY and VT_BYREF is refused.
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  if ((flags & ~(VT_ARRAY | VT_BYREF)) != 0) return false;
  const TypeFacts* facts = FactsOf(vt & VT_TYPEMASK);
  if (facts == nullptr) return false;
  switch (facts->kind) {
    case Kind::kEmpty:
    case Kind::kNull:
      return flags == 0;
    case Kind::kVariant:
      return flags != 0;  // a variant holds another only through a pointer or an array
    default:
      return true;
  }
}

bool IsElementType(VARTYPE vt) {
  // The type is looked up unmasked, so one with a flag is not found and arrays of arrays are
  // refused.
  const TypeFacts* facts = FactsOf(vt);
  return facts != nullptr && facts->kind != Kind::kEmpty && facts->kind != Kind::kNull;
}

HRESULT CopyValue(VARTYPE vt, const void* from, void* to) {
  const TypeFacts* facts = FactsOf(vt);
  if (facts == nullptr) return DISP_E_BADVARTYPE;
  switch (facts->kind) {
    case Kind::kText: {
      const BSTR text = *static_cast<const BSTR*>(from);
      BSTR copy = nullptr;
      // A null text stays null, and copying by length keeps zero characters inside the text.
      if (text != nullptr && (copy = SysAllocStringLen(text, SysStringLen(text))) == nullptr) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(to) = copy;
      return S_OK;
    }
    case Kind::kInterface:
      if (vt == VT_DISPATCH) {
        CopyReference<IDispatch>(from, to);
      } else {
        CopyReference<IUnknown>(from, to);
      }
      return S_OK;
    case Kind::kVariant:
      // `to` may be raw storage, and VariantCopy first clears its destination by the type it finds
      // there.
      VariantInit(static_cast<VARIANT*>(to));
      return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    default:
      std::memcpy(to, from, facts->size);
      return S_OK;
  }
}

HRESULT FreeValue(VARTYPE vt, void* at) {
  const TypeFacts* facts = FactsOf(vt);
  if (facts == nullptr) return DISP_E_BADVARTYPE;
  switch (facts->kind) {
    case Kind::kText:
      SysFreeString(*static_cast<BSTR*>(at));
      *static_cast<BSTR*>(at) = nullptr;
      return S_OK;
    case Kind::kInterface:
      if (vt == VT_DISPATCH) {
        DropReference<IDispatch>(at);
      } else {
        DropReference<IUnknown>(at);
      }
      return S_OK;
    case Kind::kVariant:
      return VariantClear(static_cast<VARIANT*>(at));
    default:
      return S_OK;
  }
}

}  // namespace plat::com
