// BSTR and VARIANT: lengths, copies, conversions, and what each frees (AddressSanitizer reports a
// leak or a double free).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/tests/comtest.h"

namespace {

using comtest::IAlpha;
using comtest::IBeta;
using comtest::RefsOf;

// Checks how strings and variants are allocated, converted, copied and freed, mainly by running
// tables of cases through one loop of checks. Value, Text and Bool build the source variants, and
// TextOf and NumberOf read results back. TextOf goes by the stored length, so characters after an
// embedded zero take part in a comparison. A variant from Text owns its string, so the test that
// asked for it has to clear it exactly once, while variants that refer to a local or borrow an
// interface pointer own nothing. The interface checks share the object counter in comtest.h and
// expect it to be back at zero.
std::wstring TextOf(BSTR b) { return std::wstring(b, SysStringLen(b)); }

TEST(Bstrs, KeepLengthEmbeddedZerosAndTerminator) {
  struct Case {
    const wchar_t* text;
    UINT length;
  };
  // A null text with a length still allocates: the last case must give four zero characters and a
  // terminator.
  const Case cases[] = {{L"agent", 5}, {L"", 0}, {L"a\0b", 3}, {L"\0\0", 2}, {nullptr, 4}};
  for (const Case& c : cases) {
    BSTR b = SysAllocStringLen(c.text, c.length);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), c.length);
    // A wstring can't be built from a null pointer and a length of 4, so that case is built from a
    // count of zeros.
    const std::wstring expected = c.text != nullptr ? std::wstring(c.text, c.length) : std::wstring(c.length, L'\0');
    EXPECT_EQ(TextOf(b), expected);
    // The terminator lies outside the counted length: for "a\0b" it is b[3], after three counted
    // characters.
    EXPECT_EQ(b[c.length], L'\0');
    SysFreeString(b);
  }
  BSTR cut = SysAllocString(L"a\0b");  // a terminated text ends at its first zero
  EXPECT_EQ(SysStringLen(cut), 1u);
  SysFreeString(cut);
  EXPECT_EQ(SysAllocStringLen(L"x", 0xFFFFFFFFu), nullptr);  // too long for its length prefix
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstrs, ReallocationCopiesBeforeItFrees) {
  BSTR b = SysAllocString(L"agent service");
  // Index 6 is the "s" of "service". Freeing the old string first would leave the source pointing
  // into freed memory.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));  // a text inside the string it replaces
  EXPECT_EQ(TextOf(b), L"service");
  // A null source leaves an allocated string of length 0, not a null BSTR.
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
  SysFreeString(b);
}

// Fills the whole 64-bit member, and narrower members then read its low bytes: 0xFB under VT_I1
// reads as -5. With VT_BYREF, zero bits make a null address that the caller replaces.
VARIANT Value(VARTYPE vt, LONGLONG bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}

// The caller owns the string and must clear the variant, or hand it to a call that does.
VARIANT Text(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

VARIANT Bool(bool value) {
  VARIANT v = Value(VT_BOOL, 0);
  // VARIANT_TRUE is -1, not 1, which is why the table expects "-1" as text and -1 as a number.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// The number a variant of an integer or boolean type holds.
LONGLONG NumberOf(const VARIANT& v) {
  // Reads just the member that belongs to the type, so leftover upper bytes can't affect the
  // result and signed values widen with their sign.
  switch (v.vt) {
    case VT_I1:
      // Whether plain char is signed depends on the compiler; the cast makes 0xFB read as -5
      // everywhere.
      return static_cast<signed char>(v.cVal);
    case VT_I2:
      return v.iVal;
    case VT_I4:
      return v.lVal;
    case VT_INT:
      return v.intVal;
    case VT_BOOL:
      return v.boolVal;
    case VT_UI1:
      return v.bVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
      return v.ulVal;
    case VT_UINT:
      return v.uintVal;
    default:
      // VT_I8 ends here, and so does VT_EMPTY, whose case expects all 64 bits to be zero.
      return v.llVal;
  }
}

TEST(Variants, ChangeTypeConvertsNumbersTextsAndBooleans) {
  struct Case {
    const char* name;
    VARIANT from;
    VARTYPE to;
    USHORT flags;
    HRESULT expected;
    const wchar_t* text;  // the result of a conversion to VT_BSTR
    LONGLONG number;      // the result of any other conversion
  };
  // Several cases sit at a limit or just past it: -2147483648 fits VT_I4 but 2147483648 overflows,
  // and 0xFFFFFFFF fits VT_I8 as 4294967295 but not VT_I4. A number that doesn't fit gives
  // DISP_E_OVERFLOW, while text that is no number gives DISP_E_TYPEMISMATCH.
  Case cases[] = {
      {"I4 to text", Value(VT_I4, -42), VT_BSTR, 0, S_OK, L"-42", 0},
      {"I1 to text", Value(VT_I1, 0xFB), VT_BSTR, 0, S_OK, L"-5", 0},
      {"UI1 to text", Value(VT_UI1, 200), VT_BSTR, 0, S_OK, L"200", 0},
      {"UI8 to text", Value(VT_UI8, -1), VT_BSTR, 0, S_OK, L"18446744073709551615", 0},
      {"I8 to text", Value(VT_I8, INT64_MIN), VT_BSTR, 0, S_OK, L"-9223372036854775808", 0},
      {"true to text", Bool(true), VT_BSTR, 0, S_OK, L"-1", 0},
      {"true to word", Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, L"True", 0},
      {"false to word", Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, L"False", 0},
      {"empty to text", Value(VT_EMPTY, 0), VT_BSTR, 0, S_OK, L"", 0},
      {"null to text", Value(VT_NULL, 0), VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"text to I4", Text(L" 123 "), VT_I4, 0, S_OK, nullptr, 123},
      {"lowest I4", Text(L"-2147483648"), VT_I4, 0, S_OK, nullptr, INT32_MIN},
      {"text above I4", Text(L"2147483648"), VT_I4, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"text above 64 bits", Text(L"99999999999999999999"), VT_I8, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"text no number", Text(L"12x"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"empty text", Text(L""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"negative to unsigned", Text(L"-1"), VT_UI4, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"I4 to UI1", Value(VT_I4, 300), VT_UI1, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"I4 to I2", Value(VT_I4, -32768), VT_I2, 0, S_OK, nullptr, -32768},
      {"I8 to I4", Value(VT_I8, 1LL << 40), VT_I4, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"UI4 to I8", Value(VT_UI4, 0xFFFFFFFFu), VT_I8, 0, S_OK, nullptr, 0xFFFFFFFFLL},
      {"UI4 to I4", Value(VT_UI4, 0xFFFFFFFFu), VT_I4, 0, DISP_E_OVERFLOW, nullptr, 0},
      {"true to I4", Bool(true), VT_I4, 0, S_OK, nullptr, -1},
      {"empty to I4", Value(VT_EMPTY, 0), VT_I4, 0, S_OK, nullptr, 0},
      {"null to I4", Value(VT_NULL, 0), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"word to bool", Text(L"TRUE"), VT_BOOL, 0, S_OK, nullptr, VARIANT_TRUE},
      {"false word", Text(L"false"), VT_BOOL, 0, S_OK, nullptr, VARIANT_FALSE},
      {"number text to bool", Text(L"7"), VT_BOOL, 0, S_OK, nullptr, VARIANT_TRUE},
      {"other text to bool", Text(L"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"I4 to bool", Value(VT_I4, 5), VT_BOOL, 0, S_OK, nullptr, VARIANT_TRUE},
      {"anything to empty", Value(VT_I4, 5), VT_EMPTY, 0, S_OK, nullptr, 0},
      {"number to interface", Value(VT_I4, 5), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"text to array", Text(L"5"), VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"to unknown type", Value(VT_I4, 5), 0x99, 0, DISP_E_BADVARTYPE, nullptr, 0},
      {"to a reference", Value(VT_I4, 5), VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, nullptr, 0},
      {"from unknown type", Value(0x99, 5), VT_I4, 0, DISP_E_BADVARTYPE, nullptr, 0},
      {"same type", Text(L"kept"), VT_BSTR, 0, S_OK, L"kept", 0},
  };
  for (Case& c : cases) {
    VARIANT result = Text(L"before");  // freed by a success, kept by a failure
    EXPECT_EQ(VariantChangeType(&result, &c.from, c.flags, c.to), c.expected) << c.name;
    if (c.expected != S_OK) {
      EXPECT_EQ(result.vt, VT_BSTR) << c.name;
      EXPECT_EQ(TextOf(result.bstrVal), L"before") << c.name;
    } else if (c.to == VT_BSTR) {
      ASSERT_EQ(result.vt, VT_BSTR) << c.name;
      // Converting VT_EMPTY must also give an allocated string, of length 0.
      ASSERT_NE(result.bstrVal, nullptr) << c.name;
      EXPECT_EQ(TextOf(result.bstrVal), c.text) << c.name;
    } else {
      EXPECT_EQ(result.vt, c.to) << c.name;
      EXPECT_EQ(NumberOf(result), c.number) << c.name;
    }
    EXPECT_EQ(VariantClear(&result), S_OK) << c.name;
    // VariantClear refuses the type 0x99, and that source holds only a number, so skipping it
    // leaks nothing.
    if (c.from.vt != 0x99) {
      EXPECT_EQ(VariantClear(&c.from), S_OK) << c.name;
    }
  }
}

TEST(Variants, ChangeTypeInPlaceAndThroughReferences) {
  VARIANT v = Text(L"42");
  // Source and destination are the same variant, so the text has to be parsed before it is freed.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  VARIANT bad = Text(L"x");
  EXPECT_EQ(VariantChangeType(&bad, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(TextOf(bad.bstrVal), L"x");
  VariantClear(&bad);

  LONG number = 7;
  VARIANT byNumber = Value(VT_BYREF | VT_I4, 0);
  byNumber.plVal = &number;
  VARIANT inner = Text(L"9");
  VARIANT byVariant = Value(VT_BYREF | VT_VARIANT, 0);
  byVariant.pvarVal = &inner;
  BSTR text = SysAllocString(L"11");
  VARIANT byText = Value(VT_BYREF | VT_BSTR, 0);
  // The variant holds the address of the local BSTR variable, not the string, so the local stays
  // the owner.
  byText.pbstrVal = &text;
  struct Case {
    VARIANT* from;
    VARTYPE to;
    const wchar_t* text;
  };
  const Case cases[] = {{&byNumber, VT_BSTR, L"7"}, {&byVariant, VT_BSTR, L"9"}, {&byText, VT_BSTR, L"11"}};
  for (const Case& c : cases) {
    VARIANT out;
    VariantInit(&out);
    // The conversion follows the reference and gives out a string of its own, which is cleared
    // below without touching the source.
    ASSERT_EQ(VariantChangeType(&out, c.from, 0, c.to), S_OK) << c.text;
    EXPECT_EQ(TextOf(out.bstrVal), c.text);
    VariantClear(&out);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, c.from), S_OK);
    // The copy holds only the same address and owns nothing, so it needs no clear.
    EXPECT_EQ(copy.byref, c.from->byref);  // a reference copies as a reference
    // Clearing a reference leaves what it names.
    EXPECT_EQ(VariantClear(c.from), S_OK);
    EXPECT_EQ(c.from->vt, VT_EMPTY);
  }
  // The three sources were cleared in the loop, yet what they named must be intact. The real
  // owners free the two strings next, once each.
  EXPECT_EQ(number, 7);
  EXPECT_EQ(TextOf(inner.bstrVal), L"9");
  EXPECT_EQ(TextOf(text), L"11");
  VariantClear(&inner);
  SysFreeString(text);

  // The address here is null, and the conversion must report that instead of reading through it.
  VARIANT dangling = Value(VT_BYREF | VT_I4, 0);
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantChangeType(&out, &dangling, 0, VT_BSTR), E_INVALIDARG);
}

TEST(Variants, CopyOwnsItsOwnValueAndClearFreesIt) {
  auto* object = new comtest::TwoFaces;
  IAlpha* alpha = object;
  // alpha and dispatch point at different bases of one object and share its count, so the checks
  // below can watch both through alpha.
  IDispatch* dispatch = static_cast<IBeta*>(object);
  VARIANT text = Text(L"inventory");
  VARIANT unknown = Value(VT_UNKNOWN, 0);
  // Stored without AddRef: unknown and dispatchValue borrow the single reference from new.
  // Clearing either would destroy the object before the Release below.
  unknown.punkVal = alpha;
  VARIANT dispatchValue = Value(VT_DISPATCH, 0);
  dispatchValue.pdispVal = dispatch;
  const VARIANT* owned[] = {&text, &unknown, &dispatchValue};
  for (const VARIANT* source : owned) {
    VARIANT copy = Text(L"overwritten");  // cleared by the copy
    ASSERT_EQ(VariantCopy(&copy, source), S_OK);
    EXPECT_EQ(copy.vt, source->vt);
    if (source->vt == VT_BSTR) {
      EXPECT_NE(copy.bstrVal, source->bstrVal);
      EXPECT_EQ(TextOf(copy.bstrVal), L"inventory");
    } else {
      // The pointer members of a variant share storage, so punkVal serves to compare a VT_DISPATCH
      // value too.
      EXPECT_EQ(copy.punkVal, source->punkVal);
      // One reference from new and one held by the copy.
      EXPECT_EQ(RefsOf(alpha), 2u);
    }
    // Clearing the destination first, as for any other copy, would free the value about to be
    // copied.
    EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);  // onto itself: nothing happens
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(RefsOf(alpha), 1u);
  }
  VariantClear(&text);
  alpha->Release();
  EXPECT_EQ(comtest::liveObjects, 0);

  // VT_VARIANT is refused when it stands alone, though it was accepted with VT_BYREF above. A
  // refused clear must leave the type as it was.
  for (VARTYPE invalid : {VARTYPE{0x99}, VARTYPE{VT_VARIANT}, VARTYPE(VT_NULL | VT_ARRAY), VARTYPE(VT_I4 | 0x8000)}) {
    VARIANT v = Value(invalid, 0);
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << invalid;
    EXPECT_EQ(v.vt, invalid);
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE) << invalid;
  }
}

}  // namespace
