// String resources of modules. The system keeps numbered texts in a module's resource section and
// hands them out through LoadString; a module here carries them behind one export of its own,
// STRING_RESOURCE_EXPORT, which the layer calls as a STRING_RESOURCE_READER. A module without that
// export has no string resources.
#pragma once

#include "platform/wintypes.h"

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// An extension of this platform, for modules that carry texts: the export through which a module
// gives them out copies text `id` into `buffer` (at most `chars` - 1 characters and a terminator)
// and returns the characters copied, or returns -1 when the module has no text of that number.
// `chars` is at least 1.
#define STRING_RESOURCE_EXPORT "PlatStringResourceW"
typedef int (*STRING_RESOURCE_READER)(UINT id, WCHAR* buffer, int chars);

// Text `id` of the module, cut to `bufferChars` - 1 characters (bytes in the A form, never in the
// middle of a character) and terminated. The result is the length copied; 0 when the module has no
// text of that number or the text is empty (ERROR_RESOURCE_NAME_NOT_FOUND), has no texts at all
// (ERROR_RESOURCE_DATA_NOT_FOUND), for an unknown module (ERROR_MOD_NOT_FOUND) or for a null buffer
// or a size below 1 (ERROR_INVALID_PARAMETER; the system's read-only pointer form is not offered).
extern "C" int LoadStringW(HINSTANCE module, UINT id, WCHAR* buffer, int bufferChars);
extern "C" int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferBytes);
