// SAFEARRAY: creation, bounds, elements of each kind in and out, locking, copies, and what each
// frees (AddressSanitizer reports a leak or a double free).
#include <gtest/gtest.h>

#include <string>

#include "platform/com/tests/comtest.h"

namespace {

using comtest::IAlpha;
using comtest::RefsOf;

// Checks arrays from creation to destruction: bounds and flags, element access, memory layout,
// lock counting and deep copies. Values put into an array are copied or given a reference, so each
// test still frees what it passed in, and also frees what it gets out. Once an array is stored in
// a variant, clearing that variant frees it and the test no longer destroys it directly. Each
// successful lock or data access has to be undone before the array can be destroyed. Reference
// counts and the live object counter show whether interface elements were released.
std::wstring TextOf(BSTR b) { return std::wstring(b, SysStringLen(b)); }

TEST(SafeArrays, CreationKnowsTheElementTypeAndRefusesWhatItCannotHold) {
  struct Case {
    VARTYPE vt;
    ULONG size;
    USHORT features;
  };
  // The flags are compared for equality, so a missing flag and an extra one both fail. Strings,
  // interfaces and variants carry a second flag naming their kind.
  const Case cases[] = {
      {VT_UI1, 1, FADF_HAVEVARTYPE},
      {VT_I2, 2, FADF_HAVEVARTYPE},
      {VT_BOOL, 2, FADF_HAVEVARTYPE},
      {VT_I4, 4, FADF_HAVEVARTYPE},
      {VT_UI8, 8, FADF_HAVEVARTYPE},
      {VT_BSTR, sizeof(BSTR), FADF_HAVEVARTYPE | FADF_BSTR},
      {VT_UNKNOWN, sizeof(IUnknown*), FADF_HAVEVARTYPE | FADF_UNKNOWN},
      {VT_DISPATCH, sizeof(IDispatch*), FADF_HAVEVARTYPE | FADF_DISPATCH},
      {VT_VARIANT, sizeof(VARIANT), FADF_HAVEVARTYPE | FADF_VARIANT},
  };
  for (const Case& c : cases) {
    // Five elements from -2 end at -2 + 5 - 1 = 2.
    SAFEARRAY* array = SafeArrayCreateVector(c.vt, -2, 5);
    ASSERT_NE(array, nullptr) << c.vt;
    EXPECT_EQ(array->cbElements, c.size) << c.vt;
    EXPECT_EQ(array->fFeatures, c.features) << c.vt;
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, -2);
    EXPECT_EQ(upper, 2);
    // Dimensions are numbered from 1, so for a vector both 2 and 0 are out of range.
    EXPECT_EQ(SafeArrayGetUBound(array, 2, &upper), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(array, 0, &lower), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  }

  SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG upper = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  EXPECT_EQ(upper, -1);  // below the lower bound: no element
  LONG index = 0;
  BSTR none = nullptr;
  EXPECT_EQ(SafeArrayGetElement(empty, &index, &none), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

  // 0x10000 times 0x10000 is 2^32 elements, or 2^34 bytes. Computed in 32 bits the size would wrap
  // to 0 and the creation would wrongly succeed.
  SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, huge), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4 | VT_BYREF, 0, 1), nullptr);
  // The last index would be 0x7FFFFFFF + 2 - 1 = 0x80000000, one more than a LONG holds.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 2), nullptr);  // the upper bound would not fit
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArrays, ElementsOfEachKindGoInAndComeOutAsCopies) {
  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 1, 3);
  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 8);
  ASSERT_TRUE(texts != nullptr && variants != nullptr && bytes != nullptr);

  const wchar_t* words[] = {L"BIOS 1.0", L"", L"embedded\0zero"};
  for (LONG i = 1; i <= 3; ++i) {
    // The indices start at 1, hence words[i - 1]. The third text has 8 + 1 + 4 = 13 characters,
    // but wcslen would stop at its embedded zero and give 8.
    BSTR word = SysAllocStringLen(words[i - 1], i == 3 ? 13 : static_cast<UINT>(std::wcslen(words[i - 1])));
    // A BSTR is passed as the pointer itself; numbers and variants below are passed by address.
    ASSERT_EQ(SafeArrayPutElement(texts, &i, word), S_OK);
    SysFreeString(word);  // the array keeps its own copy
  }
  LONG again = 1;
  BSTR replacement = SysAllocString(L"BIOS 2.0");
  ASSERT_EQ(SafeArrayPutElement(texts, &again, replacement), S_OK);  // the old copy is freed
  SysFreeString(replacement);
  for (LONG i = 1; i <= 3; ++i) {
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(texts, &i, &got), S_OK);
    // Element 1 was replaced, element 2 is empty, and element 3 must return all 13 characters.
    EXPECT_EQ(TextOf(got), i == 1 ? std::wstring(L"BIOS 2.0") : std::wstring(words[i - 1], i == 3 ? 13 : 0));
    SysFreeString(got);
  }

  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 1;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(L"Office");
  LONG at = 0;
  ASSERT_EQ(SafeArrayPutElement(variants, &at, &number), S_OK);
  at = 1;
  ASSERT_EQ(SafeArrayPutElement(variants, &at, &text), S_OK);
  // The source is cleared before the element is read, so the text read back can only come from the
  // array's own copy.
  VariantClear(&text);
  // Left uninitialized: the test counts on SafeArrayGetElement to overwrite the variant without
  // first clearing what was in it.
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(variants, &at, &got), S_OK);
  EXPECT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(TextOf(got.bstrVal), L"Office");
  VariantClear(&got);

  for (LONG i = 0; i < 8; ++i) {
    BYTE b = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SafeArrayPutElement(bytes, &i, &b), S_OK);
  }
  // Valid indices are 0 to 7, so 8 and -1 test one step past each end.
  LONG outside = 8;
  BYTE b = 0x55;
  EXPECT_EQ(SafeArrayGetElement(bytes, &outside, &b), DISP_E_BADINDEX);
  EXPECT_EQ(b, 0x55);  // a missing element leaves the byte as it was
  outside = -1;
  EXPECT_EQ(SafeArrayPutElement(bytes, &outside, &b), DISP_E_BADINDEX);
  void* data = nullptr;
  // Access also locks the array, and without the matching unaccess the destroy at the end would be
  // refused.
  ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(data)[7], 0xA7);
  ASSERT_EQ(SafeArrayUnaccessData(bytes), S_OK);

  for (SAFEARRAY* array : {texts, variants, bytes}) EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArrays, InterfaceElementsHoldTheirOwnReference) {
  auto* object = new comtest::TwoFaces;
  // The object has an IUnknown base through each of its interfaces, so the cast has to name one of
  // them.
  IUnknown* unknown = static_cast<IAlpha*>(object);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  ASSERT_NE(array, nullptr);
  for (LONG i = 0; i < 2; ++i) ASSERT_EQ(SafeArrayPutElement(array, &i, unknown), S_OK);
  // One reference from new plus one for each of the two elements.
  EXPECT_EQ(RefsOf(unknown), 3u);
  LONG first = 0;
  ASSERT_EQ(SafeArrayPutElement(array, &first, nullptr), S_OK);  // the old reference is released
  EXPECT_EQ(RefsOf(unknown), 2u);
  IUnknown* got = nullptr;
  LONG second = 1;
  ASSERT_EQ(SafeArrayGetElement(array, &second, &got), S_OK);
  EXPECT_EQ(got, unknown);
  // Two references remained, and the element read out adds a third that the caller must release.
  EXPECT_EQ(RefsOf(unknown), 3u);
  got->Release();
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  // Only element 1 still held a reference, and destroying the array gave it back.
  EXPECT_EQ(RefsOf(unknown), 1u);
  unknown->Release();
  EXPECT_EQ(comtest::liveObjects, 0);
}

TEST(SafeArrays, DimensionOneVariesFastest) {
  // Each bound is a count followed by a lower bound, so {3, 10} means three columns starting at
  // 10.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 10}};  // rows 1..2, columns 10..12
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(SafeArrayGetDim(array), 2u);
  LONG lower = 0, upper = 0;
  ASSERT_EQ(SafeArrayGetLBound(array, 2, &lower), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(array, 2, &upper), S_OK);
  EXPECT_EQ(lower, 10);
  EXPECT_EQ(upper, 12);
  EXPECT_EQ(array->rgsabound[0].lLbound, 10);  // the descriptor keeps the last dimension first
  for (LONG row = 1; row <= 2; ++row) {
    for (LONG column = 10; column <= 12; ++column) {
      // Indices are given with dimension 1 first, the same order as the bounds passed to the
      // creation.
      LONG indices[2] = {row, column};
      LONG value = row * 100 + column;
      ASSERT_EQ(SafeArrayPutElement(array, indices, &value), S_OK);
    }
  }
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  // The position is (row - 1) + (column - 10) * 2. Row 2, column 11 gives 1 + 2 = 3, where 211
  // stands.
  const LONG expected[] = {110, 210, 111, 211, 112, 212};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<LONG*>(data)[i], expected[i]) << i;
  SafeArrayUnaccessData(array);
  // Row 3 is outside, yet the position formula gives 2, which is inside the data. Each index must
  // therefore be checked against its own dimension, not just the final position.
  LONG beyond[2] = {3, 10};
  LONG value = 0;
  EXPECT_EQ(SafeArrayGetElement(array, beyond, &value), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArrays, LockedArraysStayAndUnlocksBalance) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 1);
  ASSERT_NE(array, nullptr);
  // Nothing is locked yet, so there is no access to undo.
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(data, array->pvData);
  // A second lock on top of the one from the access; both have to be undone.
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_BSTR;
  // The variant takes over the array here, so from now on only clearing the variant may free it.
  holder.parray = array;
  EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);  // the variant keeps its array
  EXPECT_EQ(holder.parray, array);
  ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  // Two locks were taken and two undone, so a third unlock has no partner and is refused.
  EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&holder), S_OK);  // frees the array
}

TEST(SafeArrays, CopiesAreDeepAlsoInsideVariants) {
  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(texts, nullptr);
  for (LONG i = 0; i < 2; ++i) {
    BSTR word = SysAllocString(i == 0 ? L"first" : L"second");
    ASSERT_EQ(SafeArrayPutElement(texts, &i, word), S_OK);
    SysFreeString(word);
  }
  VARIANT original;
  VariantInit(&original);
  original.vt = VT_ARRAY | VT_BSTR;
  // The original variant now owns texts, which is why texts is not destroyed on its own at the
  // end.
  original.parray = texts;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &original), S_OK);
  ASSERT_NE(copy.parray, texts);
  // Starts at -1 so that the expected 0 must have been written by the call.
  LONG lower = -1;
  ASSERT_EQ(SafeArrayGetLBound(copy.parray, 1, &lower), S_OK);
  EXPECT_EQ(lower, 0);
  for (LONG i = 0; i < 2; ++i) {
    // Read straight from the data, because SafeArrayGetElement would hand out fresh copies whose
    // addresses differ anyway. These pointers are borrowed and must not be freed.
    BSTR a = static_cast<BSTR*>(texts->pvData)[i];
    BSTR b = static_cast<BSTR*>(copy.parray->pvData)[i];
    EXPECT_NE(a, b);
    EXPECT_EQ(TextOf(a), TextOf(b));
  }
  // A copy of a variant array copies each variant in it.
  SAFEARRAY* variants = nullptr;
  SAFEARRAY* holder = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  LONG zero = 0;
  // The element gets its own copy of the nested array, so holder and original are freed
  // independently.
  ASSERT_EQ(SafeArrayPutElement(holder, &zero, &original), S_OK);
  ASSERT_EQ(SafeArrayCopy(holder, &variants), S_OK);
  VARIANT inner;
  ASSERT_EQ(SafeArrayGetElement(variants, &zero, &inner), S_OK);
  EXPECT_EQ(inner.vt, VT_ARRAY | VT_BSTR);
  EXPECT_NE(inner.parray, texts);
  // The variant read out owns another copy of the nested array and its strings.
  VariantClear(&inner);
  for (SAFEARRAY* array : {holder, variants}) EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(VariantClear(&original), S_OK);
}

}  // namespace
