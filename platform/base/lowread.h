// The C runtime's _wopen and _read over the mapped paths. Text mode is the runtime's default (as
// when neither _O_TEXT nor _O_BINARY is given): reading turns CR LF into LF and stops for good at
// Ctrl-Z (0x1A), which ends a text file. Text mode is for reading only; a writer opens binary (or
// through _wsopen_s) and writes its own line ends. Descriptors are the host's and are closed with
// _close; every call goes through the HostFs in force.
#pragma once

#include "platform/base/lowio.h"

// The descriptor, or -1 with errno set. The optional third argument is the permission of a file
// that _O_CREAT creates (_S_IREAD, _S_IWRITE).
extern "C" int _wopen(const wchar_t* path, int openFlags, ...);
// The bytes placed in the buffer (after translation in text mode), 0 at the end of the file, or -1
// with errno set.
extern "C" int _read(int fd, void* buffer, unsigned int bytes);

namespace plat::lowio {
// Called by _close: the descriptor's text-mode state ends with it.
void ForgetDescriptor(int fd);
}  // namespace plat::lowio
