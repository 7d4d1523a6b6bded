/*
 * Implements arrays that carry their own element type, bounds and lock count. Create makes a block
 * holding a hidden header and the descriptor, plus a separate zeroed block for the data; the
 * functions here find the type by stepping back from the descriptor to that header, so they work
 * just on arrays made by Create. Element access locks the array, turns the index vector into an
 * offset and then copies or replaces the value through the helpers of values.h. Destroying is
 * refused while a lock is held, and otherwise frees the elements before the two blocks.
 */
#include "platform/com/safearray.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/com/values.h"

namespace {

using plat::com::FactsOf;

// The block of an array: its element type, then the descriptor with as many bounds as it has
// dimensions. The data lies in a block of its own.
struct Header {
  VARTYPE vt;
};
constexpr size_t kHeader = 16;  // keeps the descriptor's pointer aligned
// The header must fit in front of the descriptor, and the gap must be a multiple of the
// descriptor's alignment.
static_assert(sizeof(Header) <= kHeader && kHeader % alignof(SAFEARRAY) == 0);

constexpr ULONGLONG kMaxBytes = 0x7FFFFFFF;
constexpr ULONG kMaxLocks = 0xFFFF;

// Steps back from the descriptor to the start of the allocation, which is also the pointer that
// must be given to free.
unsigned char* Block(SAFEARRAY* array) { return reinterpret_cast<unsigned char*>(array) - kHeader; }
VARTYPE TypeOf(SAFEARRAY* array) { return reinterpret_cast<Header*>(Block(array))->vt; }

// Dimension `dim` (from 1) as it was given at creation. The descriptor's bounds run on past its
// declared single entry, into the block made for them.
SAFEARRAYBOUND& Bound(SAFEARRAY* array, UINT dim) {
  // The bounds are stored in reverse: with three dimensions, dimension 1 is at index 2 and
  // dimension 3 at index 0. cDims must be set before this is used.
  SAFEARRAYBOUND* last = array->rgsabound;
  return last[array->cDims - dim];
}

ULONGLONG ElementCount(SAFEARRAY* array) {
  // One empty dimension makes the whole count 0.
  ULONGLONG count = 1;
  for (UINT dim = 1; dim <= array->cDims; ++dim) count *= Bound(array, dim).cElements;
  return count;
}

USHORT FeaturesOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_HAVEVARTYPE | FADF_VARIANT;
    default:
      return FADF_HAVEVARTYPE;
  }
}

// Whether the bounds (`boundOf(i)` for i from 0, in the order given at creation) describe an array
// of at most kMaxBytes whose upper bounds fit a LONG.
template <class BoundOf>
bool Fits(VARTYPE vt, UINT dims, BoundOf boundOf) {
  ULONGLONG bytes = FactsOf(vt)->size;
  for (UINT i = 0; i < dims; ++i) {
    const SAFEARRAYBOUND bound = boundOf(i);
    // Worked out in 64 bits so that it cannot wrap. Lower bound 5 with 0 elements gives 4; lower
    // bound 0x7FFFFFFF with 2 elements gives 0x80000000 and is refused.
    const LONGLONG upper = static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1;
    if (upper > 0x7FFFFFFF || upper < -0x80000000LL) return false;
    bytes *= bound.cElements;
    // Checked after every factor. The running size is then below 2^31 before each multiplication
    // by a 32-bit count, so the 64-bit product cannot overflow.
    if (bytes > kMaxBytes) return false;
  }
  return true;
}

template <class BoundOf>
SAFEARRAY* Create(VARTYPE vt, UINT dims, BoundOf boundOf) {
  // The order counts: Fits reads the facts of the element type, so the type is checked first. The
  // limit of 0xFFFF is what cDims can hold.
  if (!plat::com::IsElementType(vt) || dims == 0 || dims > 0xFFFF || !Fits(vt, dims, boundOf)) return nullptr;
  // SAFEARRAY already contains one bound, so room is added for the others.
  const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(std::calloc(1, kHeader + descriptor));
  if (block == nullptr) return nullptr;
  reinterpret_cast<Header*>(block)->vt = vt;
  auto* array = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  array->cDims = static_cast<USHORT>(dims);
  array->fFeatures = FeaturesOf(vt);
  array->cbElements = FactsOf(vt)->size;
  for (UINT i = 0; i < dims; ++i) Bound(array, i + 1) = boundOf(i);
  const ULONGLONG count = ElementCount(array);
  // An array without elements keeps a null pvData, and that is not a failure.
  if (count > 0) {
    // Zeroed elements are empty: 0, a null BSTR or interface, a VT_EMPTY variant.
    array->pvData = std::calloc(count, array->cbElements);
    if (array->pvData == nullptr) {
      std::free(block);
      return nullptr;
    }
  }
  return array;
}

// Where the element of an index vector lies in the data; dimension 1 varies fastest.
HRESULT ElementAt(SAFEARRAY* array, const LONG* indices, void** element) {
  ULONGLONG offset = 0;
  ULONGLONG stride = 1;
  for (UINT dim = 1; dim <= array->cDims; ++dim) {
    const SAFEARRAYBOUND& bound = Bound(array, dim);
    // Example with 3 elements from 0 and 4 elements from 1: the indices {2, 3} give 2 + (3 - 1) *
    // 3 = 8, the ninth of 12 elements.
    const LONGLONG at = static_cast<LONGLONG>(indices[dim - 1]) - bound.lLbound;
    if (at < 0 || at >= static_cast<LONGLONG>(bound.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<ULONGLONG>(at) * stride;
    stride *= bound.cElements;
  }
  *element = static_cast<unsigned char*>(array->pvData) + offset * array->cbElements;
  return S_OK;
}

// Runs `step` on one element with the array locked for the time of the step.
template <class Step>
HRESULT WithElement(SAFEARRAY* array, LONG* indices, Step step) {
  if (array == nullptr || indices == nullptr) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(array);
  if (FAILED(hr)) return hr;
  void* element = nullptr;
  hr = ElementAt(array, indices, &element);
  if (SUCCEEDED(hr)) hr = step(TypeOf(array), element);
  // Reached for a bad index and a failed step as well, so the lock is given back on every path
  // after it was taken.
  SafeArrayUnlock(array);
  return hr;
}

void FreeElements(SAFEARRAY* array) {
  const VARTYPE vt = TypeOf(array);
  // FeaturesOf adds a second flag just for types that own something, so a type left without one
  // needs no walk over its data.
  if ((FeaturesOf(vt) & ~FADF_HAVEVARTYPE) == 0) return;  // plain values own nothing
  const ULONGLONG count = ElementCount(array);
  auto* data = static_cast<unsigned char*>(array->pvData);
  for (ULONGLONG i = 0; i < count; ++i) plat::com::FreeValue(vt, data + i * array->cbElements);
}

}  // namespace

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (bounds == nullptr) return nullptr;
  return Create(vt, dims, [bounds](UINT i) { return bounds[i]; });
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  // The structure has the element count first, the reverse of the parameter order.
  SAFEARRAYBOUND bound = {elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (std::atomic_ref<ULONG>(array->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  FreeElements(array);
  std::free(array->pvData);
  std::free(Block(array));
  return S_OK;
}

extern "C" HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (array == nullptr || copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  const VARTYPE vt = TypeOf(array);
  // Asks for the bounds by dimension number, which is creation order; Create reverses them again
  // for storage.
  SAFEARRAY* made = Create(vt, array->cDims, [array](UINT i) { return Bound(array, i + 1); });
  if (made == nullptr) return E_OUTOFMEMORY;
  const ULONGLONG count = ElementCount(array);
  HRESULT hr = S_OK;
  for (ULONGLONG i = 0; i < count && SUCCEEDED(hr); ++i) {
    const size_t at = i * array->cbElements;
    hr = plat::com::CopyValue(vt, static_cast<unsigned char*>(array->pvData) + at,
                              static_cast<unsigned char*>(made->pvData) + at);
  }
  if (FAILED(hr)) {
    // The elements not yet reached are still zeroed and count as empty, so the half-filled copy
    // can be destroyed like a full one.
    SafeArrayDestroy(made);
    return hr;
  }
  *copy = made;
  return S_OK;
}

extern "C" UINT SafeArrayGetDim(SAFEARRAY* array) { return array != nullptr ? array->cDims : 0; }

extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = TypeOf(array);
  return S_OK;
}

extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  *bound = Bound(array, dim).lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  // Fits has checked at creation that this value is within a LONG, so the narrowing below loses
  // nothing.
  const SAFEARRAYBOUND& b = Bound(array, dim);
  *bound = static_cast<LONG>(static_cast<LONGLONG>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  if (value == nullptr) return E_INVALIDARG;
  return WithElement(array, indices,
                     [&](VARTYPE vt, void* element) { return plat::com::CopyValue(vt, element, value); });
}

extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  return WithElement(array, indices, [&](VARTYPE vt, void* element) -> HRESULT {
    // A BSTR and an interface come as themselves, everything else through a pointer.
    const bool direct = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (value == nullptr && !direct) return E_INVALIDARG;
    alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
    // CopyValue takes the address of a value. For a BSTR or an interface that is the address of
    // the parameter itself, which also lets a null one be stored. Copying before the old content
    // is freed keeps the element intact when the copy fails.
    HRESULT hr = plat::com::CopyValue(vt, direct ? static_cast<const void*>(&value) : value, fresh);
    if (FAILED(hr)) return hr;
    hr = plat::com::FreeValue(vt, element);
    if (FAILED(hr)) {
      // The old element stays in place, so the copy made for it has to be released here.
      plat::com::FreeValue(vt, fresh);
      return hr;
    }
    // Moves ownership of the copy into the array, so it must not be freed here afterwards.
    std::memcpy(element, fresh, FactsOf(vt)->size);
    return S_OK;
  });
}

extern "C" HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(array->cLocks);
  ULONG seen = locks.load();
  do {
    // A failed exchange reloads the count, so the limit is tested again on each attempt.
    if (seen >= kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(seen, seen + 1));
  return S_OK;
}

extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(array->cLocks);
  ULONG seen = locks.load();
  do {
    // Refusing at zero keeps an unmatched unlock from wrapping the count and leaving the array
    // locked for good.
    if (seen == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(seen, seen - 1));
  return S_OK;
}

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // A success must be paired with SafeArrayUnaccessData. For an array without elements it succeeds
  // with null data.
  const HRESULT hr = SafeArrayLock(array);
  *data = SUCCEEDED(hr) ? array->pvData : nullptr;
  return hr;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }
