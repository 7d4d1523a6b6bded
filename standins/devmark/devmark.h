// devmark.dll: the maker's device-identification module. The core loads it from the agent folder and
// calls GeneratUDI once, when the machine has no device identifier yet; the identifier is opaque text.
//
// This stand-in answers from the file "devmark.ini" beside the module, section [DeviceMark]:
//
//   [DeviceMark]
//   Id=DM-0123456789abcdef   ; the identifier to hand out (default: derived from the computer name)
//   Fail=5                   ; a non-zero result to answer instead (the buffer is left alone)
//
// Without the file the identifier is "DM-" and 16 hexadecimal digits of a digest of the machine's
// computer name: the same on every call on one machine.
#pragma once

#include "platform/wintypes.h"

#define DEVMARK_API extern "C" __attribute__((visibility("default")))

// Writes the identifier (zero-terminated) into `buffer`, whose size in bytes `size` gives; 0 on
// success, with *size the bytes written (terminator included). A buffer too small: 122
// (ERROR_INSUFFICIENT_BUFFER) and *size the bytes needed.
DEVMARK_API WORD GeneratUDI(char* buffer, DWORD* size);
