// VARIANT: a value tagged with its type (vt). A variant owns what it holds: a BSTR, an interface
// reference or a SAFEARRAY goes away with VariantClear. With VT_BYREF it holds a pointer to a
// value owned elsewhere, and clearing it leaves that value alone.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef WORD VARTYPE;
typedef SHORT VARIANT_BOOL;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

struct IDispatch;
struct SAFEARRAY;

// The types a variant or an array element can have here.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_VARIANT = 12,  // only as an array element or by reference
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,  // with an element type: a SAFEARRAY (parray)
  VT_BYREF = 0x4000,  // with a type: a pointer to a value of that type
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    void* byref;
  };
};
typedef VARIANT VARIANTARG;

#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) ((V_VT(v) & VT_BYREF) != 0)
#define V_ISARRAY(v) ((V_VT(v) & VT_ARRAY) != 0)
#define V_I4(v) ((v)->lVal)
#define V_UI1(v) ((v)->bVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)

// Flags of VariantChangeType.
#define VARIANT_NOVALUEPROP 0x01u
#define VARIANT_ALPHABOOL 0x02u  // a boolean becomes "True" or "False" rather than "-1" or "0"

extern "C" {

// An empty variant (VT_EMPTY).
void VariantInit(VARIANTARG* v);

// Frees what the variant owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE for a type this layer does
// not know, DISP_E_ARRAYISLOCKED for a locked array (the variant then stays as it was).
HRESULT VariantClear(VARIANTARG* v);

// Clears `dest`, then makes it a copy of `src`: a new BSTR, one more interface reference, a copy of
// the array; a VT_BYREF variant copies the pointer. Copying a variant onto itself does nothing.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);

// `dest` becomes `src` converted to `vt` (they may be the same variant); a VT_BYREF source is read
// through its pointer. Integers, booleans and texts convert among each other (a text as a decimal
// number, or "True"/"False" for a boolean); VT_EMPTY is 0, an empty text or false; anything
// becomes VT_EMPTY; VT_NULL, interfaces and arrays convert only to their own type.
// DISP_E_TYPEMISMATCH for a text that is no number and for other pairs, DISP_E_OVERFLOW for a
// value out of the target's range, DISP_E_BADVARTYPE for an unknown type or a VT_BYREF target.
// On failure `dest` is left as it was.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);

}  // extern "C"
