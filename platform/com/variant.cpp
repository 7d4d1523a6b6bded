/*
 * Initialises, clears, copies and converts variants. For a conversion, Dereference borrows the
 * source value, Convert builds a separate result, and only then is the destination cleared and
 * overwritten. Numbers pass through Integer, so one range table decides overflow for each integer
 * target. Single values are copied and freed by CopyValue and FreeValue, arrays by the SafeArray
 * functions; copying and clearing leave the target of a VT_BYREF pointer alone.
 */
#include "platform/com/variant.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>

#include "platform/com/safearray.h"
#include "platform/com/values.h"

namespace {

using plat::com::FactsOf;
using plat::com::IsVariantType;
using plat::com::Kind;

// An integer of any of the variant's integer types: a sign and a magnitude, so that the whole range
// of both 64-bit types fits.
struct Integer {
  bool negative = false;
  ULONGLONG magnitude = 0;
};

Integer FromSigned(LONGLONG value) {
  if (value >= 0) return {false, static_cast<ULONGLONG>(value)};
  // Negates in unsigned arithmetic, which is defined even for the lowest LONGLONG, whose magnitude
  // 2^63 has no positive LONGLONG.
  return {true, 0 - static_cast<ULONGLONG>(value)};
}

Integer FromUnsigned(ULONGLONG value) { return {false, value}; }

// The variant's own value (its type is an integer type).
Integer ReadInteger(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      // Plain char may be unsigned on some platforms; the cast makes the byte 0xFF read as -1 and
      // not as 255.
      return FromSigned(static_cast<signed char>(v.cVal));
    case VT_I2:
      return FromSigned(v.iVal);
    case VT_I4:
      return FromSigned(v.lVal);
    case VT_INT:
      return FromSigned(v.intVal);
    case VT_I8:
      return FromSigned(v.llVal);
    case VT_UI1:
      return FromUnsigned(v.bVal);
    case VT_UI2:
      return FromUnsigned(v.uiVal);
    case VT_UI4:
      return FromUnsigned(v.ulVal);
    case VT_UINT:
      return FromUnsigned(v.uintVal);
    default:
      return FromUnsigned(v.ullVal);
  }
}

struct Range {
  VARTYPE vt;
  // Zero for the unsigned types, so a negative number overflows there.
  ULONGLONG mostNegative;  // the magnitude of the lowest value
  ULONGLONG mostPositive;
};

constexpr Range kRanges[] = {
    {VT_I1, 0x80, 0x7F},
    {VT_I2, 0x8000, 0x7FFF},
    {VT_I4, 0x80000000u, 0x7FFFFFFF},
    {VT_INT, 0x80000000u, 0x7FFFFFFF},
    {VT_I8, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull},
    {VT_UI1, 0, 0xFF},
    {VT_UI2, 0, 0xFFFF},
    {VT_UI4, 0, 0xFFFFFFFFu},
    {VT_UINT, 0, 0xFFFFFFFFu},
    {VT_UI8, 0, 0xFFFFFFFFFFFFFFFFull},
};

HRESULT WriteInteger(Integer n, VARTYPE vt, VARIANT& out) {
  for (const Range& range : kRanges) {
    if (range.vt != vt) continue;
    // For VT_I1, -128 has magnitude 0x80 and fits, while 128 exceeds 0x7F and overflows.
    if (n.magnitude > (n.negative ? range.mostNegative : range.mostPositive)) return DISP_E_OVERFLOW;
    // For -3 this gives 0xFFFFFFFFFFFFFFFD, and the cast to SHORT keeps 0xFFFD, again -3.
    const ULONGLONG bits = n.negative ? 0 - n.magnitude : n.magnitude;  // two's complement
    // Clears all eight bytes first, since a narrow member fills only part of them.
    out.llVal = 0;
    switch (vt) {
      case VT_I1:
        out.cVal = static_cast<CHAR>(bits);
        break;
      case VT_I2:
        out.iVal = static_cast<SHORT>(bits);
        break;
      case VT_I4:
        out.lVal = static_cast<LONG>(bits);
        break;
      case VT_INT:
        out.intVal = static_cast<INT>(bits);
        break;
      case VT_I8:
        out.llVal = static_cast<LONGLONG>(bits);
        break;
      case VT_UI1:
        out.bVal = static_cast<BYTE>(bits);
        break;
      case VT_UI2:
        out.uiVal = static_cast<USHORT>(bits);
        break;
      case VT_UI4:
        out.ulVal = static_cast<ULONG>(bits);
        break;
      case VT_UINT:
        out.uintVal = static_cast<UINT>(bits);
        break;
      default:
        out.ullVal = bits;
        break;
    }
    out.vt = vt;
    return S_OK;
  }
  return DISP_E_BADVARTYPE;
}

// SysStringLen gives 0 for a null BSTR, so null reads as empty text.
std::wstring_view Text(BSTR text) { return std::wstring_view(text, SysStringLen(text)); }

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && std::iswspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
  return text;
}

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// A decimal number with an optional sign, blanks around it allowed.
HRESULT ParseInteger(std::wstring_view text, Integer& n) {
  text = Trim(text);
  n = {};
  if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
    n.negative = text.front() == L'-';
    text.remove_prefix(1);
  }
  // Empty or blank text and a lone sign are no numbers.
  if (text.empty()) return DISP_E_TYPEMISMATCH;
  bool overflow = false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return DISP_E_TYPEMISMATCH;
    const ULONGLONG digit = static_cast<ULONGLONG>(c - L'0');
    // With 1844674407370955161 read so far, a 5 still fits, since (2^64 - 1 - 5) / 10 is that same
    // number; a 6 lowers the limit by one and overflows.
    if (n.magnitude > (~0ull - digit) / 10) overflow = true;  // keep reading: a later letter still mismatches
    n.magnitude = n.magnitude * 10 + digit;
  }
  if (overflow) return DISP_E_OVERFLOW;
  // "-0" becomes plain zero, so zero has one form.
  if (n.magnitude == 0) n.negative = false;
  return S_OK;
}

// The value of a variant that converts to a number: empty is 0, a boolean -1 or 0.
HRESULT ReadNumber(const VARIANT& v, Integer& n) {
  // The type must be known, as the lookup is not checked for null; Dereference has seen to that
  // before Convert runs.
  switch (FactsOf(v.vt)->kind) {
    case Kind::kEmpty:
      n = {};
      return S_OK;
    case Kind::kSigned:
    case Kind::kUnsigned:
      n = ReadInteger(v);
      return S_OK;
    case Kind::kBool:
      // True is -1, so converting it to an unsigned type gives DISP_E_OVERFLOW.
      n = v.boolVal != VARIANT_FALSE ? Integer{true, 1} : Integer{};
      return S_OK;
    case Kind::kText:
      return ParseInteger(Text(v.bstrVal), n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToBool(const VARIANT& v, VARIANT& out) {
  bool value = false;
  const std::wstring_view text = v.vt == VT_BSTR ? Trim(Text(v.bstrVal)) : std::wstring_view();
  // The words are tried first; other text has to parse as a number, so " 2 " is true and "yes" a
  // type mismatch.
  if (v.vt == VT_BSTR && (SameIgnoringCase(text, L"true") || SameIgnoringCase(text, L"false"))) {
    value = SameIgnoringCase(text, L"true");
  } else {
    Integer n;
    const HRESULT hr = ReadNumber(v, n);
    if (FAILED(hr)) return hr;
    value = n.magnitude != 0;
  }
  out.vt = VT_BOOL;
  out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ToText(const VARIANT& v, USHORT flags, VARIANT& out) {
  std::wstring text;
  switch (FactsOf(v.vt)->kind) {
    case Kind::kEmpty:
      break;
    case Kind::kSigned:
    case Kind::kUnsigned: {
      const Integer n = ReadInteger(v);
      text = (n.negative ? L"-" : L"") + std::to_wstring(n.magnitude);
      break;
    }
    case Kind::kBool:
      if ((flags & VARIANT_ALPHABOOL) != 0) {
        text = v.boolVal != VARIANT_FALSE ? L"True" : L"False";
      } else {
        text = v.boolVal != VARIANT_FALSE ? L"-1" : L"0";
      }
      break;
    // VT_NULL and interfaces end here. Text does not reach this function, because Convert copies a
    // value whose type already matches.
    default:
      return DISP_E_TYPEMISMATCH;
  }
  out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
  // The type is set only after the allocation has succeeded, so on failure `out` remains empty and
  // owns nothing.
  out.vt = VT_BSTR;
  return S_OK;
}

// `value` is a variant of a known type, not by reference; `vt` a known type, not by reference.
HRESULT Convert(const VARIANT& value, USHORT flags, VARTYPE vt, VARIANT& out) {
  // Also the only way through for arrays, nulls and interfaces, which convert to no type but their
  // own and VT_EMPTY. VariantCopy clears `out`, so it must come initialised.
  if (vt == value.vt) return VariantCopy(&out, &value);
  if (vt == VT_EMPTY) return S_OK;
  // Must precede the lookup below, which finds nothing for a type that carries VT_ARRAY.
  if (((value.vt | vt) & VT_ARRAY) != 0) return DISP_E_TYPEMISMATCH;
  switch (FactsOf(vt)->kind) {
    case Kind::kSigned:
    case Kind::kUnsigned: {
      Integer n;
      const HRESULT hr = ReadNumber(value, n);
      return FAILED(hr) ? hr : WriteInteger(n, vt, out);
    }
    case Kind::kBool:
      return ToBool(value, out);
    case Kind::kText:
      return ToText(value, flags, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The value a variant stands for: itself, or what its VT_BYREF pointer names (borrowed, not owned).
HRESULT Dereference(const VARIANT& v, VARIANT& value) {
  if (!IsVariantType(v.vt)) return DISP_E_BADVARTYPE;
  if ((v.vt & VT_BYREF) == 0) {
    // A shallow copy that shares the source's contents, so callers must not clear it.
    value = v;
    return S_OK;
  }
  if (v.byref == nullptr) return E_INVALIDARG;
  const VARTYPE vt = v.vt & ~VT_BYREF;
  if (vt == VT_VARIANT) {
    value = *v.pvarVal;
    if (!IsVariantType(value.vt)) return DISP_E_BADVARTYPE;
    return (value.vt & VT_BYREF) == 0 ? S_OK : E_INVALIDARG;  // one level of reference only
  }
  VariantInit(&value);
  value.vt = vt;
  if ((vt & VT_ARRAY) != 0) {
    value.parray = *v.pparray;
  } else {
    // The members of the union share one address, so copying the type's size there fills the right
    // one; VariantInit has zeroed the rest.
    std::memcpy(&value.llVal, v.byref, FactsOf(vt)->size);
  }
  return S_OK;
}

}  // namespace

extern "C" void VariantInit(VARIANTARG* v) {
  if (v == nullptr) return;
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

extern "C" HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!IsVariantType(v->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = S_OK;
  if ((v->vt & VT_BYREF) != 0) {
    // What it points at belongs to someone else.
  } else if ((v->vt & VT_ARRAY) != 0) {
    hr = SafeArrayDestroy(v->parray);
  } else {
    // The address of llVal serves for whichever member is in use, as they all start there.
    hr = plat::com::FreeValue(v->vt, &v->llVal);
  }
  if (FAILED(hr)) return hr;
  VariantInit(v);
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Clearing the destination would otherwise free the source before it is copied.
  if (dest == src) return S_OK;
  if (!IsVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // The old value goes before the new one is made, so a failed copy does not bring it back.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  // Takes the type and the raw bits; for arrays and owned values the pointer is then replaced by a
  // copy's, so the two variants do not free the same thing.
  VARIANT copy = *src;
  if ((src->vt & VT_BYREF) != 0) {
    // The pointer is copied as it is.
  } else if ((src->vt & VT_ARRAY) != 0) {
    copy.parray = nullptr;
    if (src->parray != nullptr) hr = SafeArrayCopy(src->parray, &copy.parray);
  } else {
    hr = plat::com::CopyValue(src->vt, &src->llVal, &copy.llVal);
  }
  if (FAILED(hr)) return hr;  // `dest` stays empty
  *dest = copy;
  return S_OK;
}

extern "C" HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT value;
  HRESULT hr = Dereference(*src, value);
  if (FAILED(hr)) return hr;
  if (!IsVariantType(vt) || (vt & VT_BYREF) != 0) return DISP_E_BADVARTYPE;
  // The result is made apart, so that `dest` may be `src` and stays as it was on failure.
  VARIANT result;
  // Convert relies on an empty result: it returns at once for VT_EMPTY and clears `out` when the
  // types are equal.
  VariantInit(&result);
  hr = Convert(value, flags, vt, result);
  if (FAILED(hr)) return hr;
  // Only now may the destination be cleared: `value` borrows from `src`, which can be the same
  // variant.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    // The result already owns its contents and would leak if it were not handed over.
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}
