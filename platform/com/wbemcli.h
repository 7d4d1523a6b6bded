// The WMI stand-in's interfaces: a locator that connects to a namespace, a namespace's services
// that run WQL queries, the enumeration of a query's objects and the objects themselves. Only the
// methods listed here exist. Objects are in-process; a query's rows come from the class providers
// of wmiprovider.h.
//
// WQL here: SELECT * | <property>[, <property>...] FROM <class> [WHERE <property> = <literal>
// [OR <property> = <literal>...]] (a row is kept when any one of the conditions holds), the
// literal a quoted text (with "\" escaping the next character, so '\\DEVICE\\X' is \DEVICE\X), a
// whole number, TRUE or FALSE. Keywords, class and property names, and texts compare without
// regard to case.
#pragma once

#include "platform/com/variant.h"

typedef LONG CIMTYPE;
enum CIMTYPE_ENUMERATION : LONG {
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,  // handed out as a decimal text (VT_BSTR)
  CIM_UINT64 = 21,  // handed out as a decimal text (VT_BSTR)
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,  // handed out as its text, "yyyymmddHHMMSS.mmmmmmsUUU"
  CIM_OBJECT = 13,     // an embedded object: VT_UNKNOWN holding its IWbemClassObject
  CIM_FLAG_ARRAY = 0x2000,
};

#define WBEM_INFINITE 0xFFFFFFFF
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_FLAG_RETURN_WBEM_COMPLETE 0x0

#define WBEM_S_NO_ERROR (static_cast<HRESULT>(0x00000000L))
#define WBEM_S_FALSE (static_cast<HRESULT>(0x00000001L))
#define WBEM_S_TIMEDOUT (static_cast<HRESULT>(0x00040004L))
#define WBEM_E_FAILED (static_cast<HRESULT>(0x80041001L))
#define WBEM_E_NOT_FOUND (static_cast<HRESULT>(0x80041002L))
#define WBEM_E_OUT_OF_MEMORY (static_cast<HRESULT>(0x80041006L))
#define WBEM_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80041008L))
#define WBEM_E_INVALID_NAMESPACE (static_cast<HRESULT>(0x8004100EL))
#define WBEM_E_INVALID_CLASS (static_cast<HRESULT>(0x80041010L))
#define WBEM_E_INVALID_OPERATION (static_cast<HRESULT>(0x80041016L))
#define WBEM_E_INVALID_QUERY (static_cast<HRESULT>(0x80041017L))
#define WBEM_E_INVALID_QUERY_TYPE (static_cast<HRESULT>(0x80041018L))
#define WBEM_E_LOCAL_CREDENTIALS (static_cast<HRESULT>(0x80041064L))

// The flavor of a property; every property here is the object's own.
#define WBEM_FLAVOR_ORIGIN_LOCAL 0x0

extern "C" const CLSID CLSID_WbemLocator;
extern "C" const IID IID_IWbemLocator;
extern "C" const IID IID_IWbemServices;
extern "C" const IID IID_IEnumWbemClassObject;
extern "C" const IID IID_IWbemClassObject;

struct IWbemContext;  // accepted and ignored

struct IWbemClassObject : IUnknown {
  // The value of a property (or of "__CLASS"): `value` (VariantInit'ed here; may be null), its CIM
  // type and flavor (each may be null). WBEM_E_NOT_FOUND for a property the object lacks or the
  // query did not select; WBEM_E_INVALID_PARAMETER for a null name or non-zero flags.
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;

 protected:
  ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown {
  // Up to `count` objects, waiting at most `timeout` milliseconds (WBEM_INFINITE: no limit) for the
  // query to finish: WBEM_S_NO_ERROR with all of them, WBEM_S_FALSE with fewer (the end),
  // WBEM_S_TIMEDOUT with none when the wait ran out, or the provider's failure.
  // WBEM_E_INVALID_PARAMETER for null pointers or a negative time-out other than WBEM_INFINITE.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
  // Back to the first object; WBEM_E_INVALID_OPERATION for a forward-only enumeration.
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

struct IWbemServices : IUnknown {
  // Runs a query of language "WQL". The class must exist in the namespace (else
  // WBEM_E_INVALID_CLASS); a malformed query gives WBEM_E_INVALID_QUERY, another language
  // WBEM_E_INVALID_QUERY_TYPE. With WBEM_FLAG_RETURN_IMMEDIATELY the rows are gathered in the
  // background and Next waits for them; without it, before the call returns.
  virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** enumerator) = 0;

 protected:
  ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
  // Connects to a namespace of this machine ("ROOT\WMI", optionally after "\\.\" or "\\localhost\").
  // WBEM_E_INVALID_NAMESPACE for one without classes or another machine's; WBEM_E_LOCAL_CREDENTIALS
  // when a user or password is given (the local machine takes none).
  virtual HRESULT ConnectServer(BSTR resource, BSTR user, BSTR password, BSTR locale, LONG securityFlags,
                                BSTR authority, IWbemContext* context, IWbemServices** services) = 0;

 protected:
  ~IWbemLocator() = default;
};
