// The C runtime's low-level file calls over the mapped paths (_wsopen_s, _write, _close), for
// writers that need the runtime's permission argument: a file created with _S_IREAD | _S_IWRITE
// only is the owner's alone on the host (the runtime's "read and write permission" belongs to the
// file's owner; group and others get nothing). Descriptors are the host's; every call goes through
// the HostFs in force. In append mode each _write lands whole at the end of the file, whoever else
// appends to it.
#pragma once

#include "platform/wintypes.h"

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080

// 0 with the descriptor in *fd, or an errno value with *fd = -1. Text mode is not offered here
// (EINVAL): the callers write their own line ends.
extern "C" int _wsopen_s(int* fd, const wchar_t* path, int openFlags, int shareFlag, int permission);
// The bytes written, or -1 with errno set.
extern "C" int _write(int fd, const void* buffer, unsigned int bytes);
extern "C" int _close(int fd);
