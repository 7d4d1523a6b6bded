// The layer's own facts about the types a variant or an array element can have, and the copy and
// release of one value of such a type, shared by VARIANT and SAFEARRAY.
#pragma once

#include "platform/com/variant.h"

namespace plat::com {

enum class Kind { kEmpty, kNull, kSigned, kUnsigned, kBool, kText, kInterface, kVariant };

struct TypeFacts {
  VARTYPE vt;
  Kind kind;
  ULONG size;  // of one value as an array element or behind a VT_BYREF pointer
};

// Null for a base type (without VT_ARRAY or VT_BYREF) this layer does not know.
const TypeFacts* FactsOf(VARTYPE base);

// A type a VARIANT may carry: a known base type, with VT_ARRAY and VT_BYREF where they make sense.
bool IsVariantType(VARTYPE vt);
// A type an array element may have.
bool IsElementType(VARTYPE vt);

// One value of base type `vt` stored at `to` becomes a copy of the one at `from` (a new BSTR, one
// more interface reference, a variant copy into a fresh variant, the bytes for the rest).
HRESULT CopyValue(VARTYPE vt, const void* from, void* to);
// Frees what a value of base type `vt` owns.
HRESULT FreeValue(VARTYPE vt, void* at);

}  // namespace plat::com
