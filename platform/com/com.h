// The COM layer of the simulated machine: result codes, GUIDs, IUnknown and IDispatch, apartments,
// object creation over the class registry, BSTR, VARIANT and SAFEARRAY.
#pragma once

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/classes.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/safearray.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
