// SAFEARRAY: an array of one or more dimensions, each with its own lower bound, that knows its
// element type. Elements of VT_BSTR, VT_VARIANT, VT_UNKNOWN and VT_DISPATCH are owned by the array;
// integers and booleans are plain values.
//
// Dimensions are numbered from 1 in the order they were given at creation. An index vector gives
// dimension 1 first, and dimension 1 varies fastest in the data. The descriptor's rgsabound keeps
// the dimensions from the last to the first.
#pragma once

#include "platform/com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
typedef SAFEARRAY* LPSAFEARRAY;

#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

extern "C" {

// A new array of zeroed (empty) elements; null for an element type that arrays cannot hold, no
// dimensions, a size beyond 2 GiB or an upper bound beyond the range of a LONG.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);

// Frees the elements and the array; null does nothing. DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy, as VariantCopy makes of each element.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

UINT SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// Bounds of dimension `dim` (from 1); DISP_E_BADINDEX for a dimension the array does not have.
// An empty dimension's upper bound is its lower bound minus one.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);

// One element by its index vector; DISP_E_BADINDEX outside the bounds. Get hands out a copy (a new
// BSTR into a BSTR*, a variant copy into a VARIANT*, an interface with a reference taken, a value
// for the rest). Put stores a copy of what `value` gives: the BSTR itself, a VARIANT*, the
// interface pointer itself, or a pointer to the value; the element's old content is freed.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);

// Locking keeps the data in place (a locked array cannot be destroyed). AccessData locks and gives
// the data; UnaccessData unlocks. E_UNEXPECTED for an unlock without a lock.
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

}  // extern "C"
