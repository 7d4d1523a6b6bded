// COM result codes: a severity bit, a facility and a code. Negative values are failures.
#pragma once

#include "platform/wintypes.h"

// Signed, so that the severity in the top bit makes a failure negative.
typedef LONG HRESULT;
typedef LONG SCODE;

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_ITF 4
#define FACILITY_WIN32 7

// The cast makes the sign test work for a DWORD too. S_FALSE is 1 and therefore counts as success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
// The mask also removes the sign bits that shifting a negative value brings in: 0x80070005 gives
// 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
// Shifts as unsigned, so the result is 0 or 1 and not -1.
#define HRESULT_SEVERITY(hr) ((static_cast<DWORD>(hr) >> 31) & 0x1)
// The parts are not masked, so a code above 0xFFFF would spill into the facility. MAKE_HRESULT(1,
// 4, 0x200) is 0x80040200.
#define MAKE_HRESULT(sev, fac, code) \
  (static_cast<HRESULT>((static_cast<DWORD>(sev) << 31) | (static_cast<DWORD>(fac) << 16) | static_cast<DWORD>(code)))

// The HRESULT that carries a Windows error code (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Error 5 becomes 0x80070005, which equals E_ACCESSDENIED. The upper half of the input is
  // dropped, so pass a plain Windows error, not an HRESULT.
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}

#define S_OK (static_cast<HRESULT>(0x00000000L))
#define S_FALSE (static_cast<HRESULT>(0x00000001L))
#define NOERROR S_OK
// The cast matters where long has 64 bits: the bare literal would be positive there, and FAILED
// and comparisons rely on the negative 32-bit value.
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFL))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001L))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002L))
#define E_POINTER (static_cast<HRESULT>(0x80004003L))
#define E_ABORT (static_cast<HRESULT>(0x80004004L))
#define E_FAIL (static_cast<HRESULT>(0x80004005L))
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005L))
#define E_HANDLE (static_cast<HRESULT>(0x80070006L))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000EL))
// Facility 7 with code 0x57, so it equals HRESULT_FROM_WIN32(87).
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057L))

#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110L))
#define CLASS_E_CLASSNOTAVAILABLE (static_cast<HRESULT>(0x80040111L))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154L))
#define CO_E_NOTINITIALIZED (static_cast<HRESULT>(0x800401F0L))
#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3L))
#define CO_E_OBJNOTREG (static_cast<HRESULT>(0x800401FBL))
#define CO_E_OBJISREG (static_cast<HRESULT>(0x800401FCL))
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106L))
#define RPC_E_TOO_LATE (static_cast<HRESULT>(0x80010119L))
#define RPC_E_NO_GOOD_SECURITY_PACKAGES (static_cast<HRESULT>(0x8001011AL))

#define DISP_E_UNKNOWNINTERFACE (static_cast<HRESULT>(0x80020001L))
#define DISP_E_MEMBERNOTFOUND (static_cast<HRESULT>(0x80020003L))
#define DISP_E_PARAMNOTFOUND (static_cast<HRESULT>(0x80020004L))
#define DISP_E_TYPEMISMATCH (static_cast<HRESULT>(0x80020005L))
#define DISP_E_UNKNOWNNAME (static_cast<HRESULT>(0x80020006L))
#define DISP_E_BADVARTYPE (static_cast<HRESULT>(0x80020008L))
#define DISP_E_EXCEPTION (static_cast<HRESULT>(0x80020009L))
#define DISP_E_OVERFLOW (static_cast<HRESULT>(0x8002000AL))
#define DISP_E_BADINDEX (static_cast<HRESULT>(0x8002000BL))
#define DISP_E_ARRAYISLOCKED (static_cast<HRESULT>(0x8002000DL))
#define DISP_E_BADPARAMCOUNT (static_cast<HRESULT>(0x8002000EL))
