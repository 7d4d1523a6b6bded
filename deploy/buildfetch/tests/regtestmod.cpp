// A COM module for the registration tests: its registration fails, its removal succeeds.
#include "platform/wintypes.h"

extern "C" __attribute__((visibility("default"))) LONG DllRegisterServer() { return static_cast<LONG>(0x80004005u); }
extern "C" __attribute__((visibility("default"))) LONG DllUnregisterServer() { return 0; }
