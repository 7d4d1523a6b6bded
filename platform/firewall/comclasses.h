// The classes that CoCreateInstance can make: the layer's firewall objects.
#pragma once

#include "platform/firewall/com.h"

namespace plat::com {

// REGDB_E_CLASSNOTREG for a class the layer does not offer.
HRESULT CreateLayerObject(REFCLSID clsid, REFIID iid, LPVOID* object);

}  // namespace plat::com
