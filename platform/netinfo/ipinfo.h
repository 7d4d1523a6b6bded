// Address texts as Winsock writes them, for the callers of the adapter list.
#pragma once

#include <sys/socket.h>

#include "platform/wintypes.h"

// An IPv4 or IPv6 socket address as text: "a.b.c.d", "a.b.c.d:port", "fe80::1%3", "[2001:db8::1]:80".
// 0 on success with *length the characters written including the terminator; -1 (SOCKET_ERROR) with
// the last error WSAEFAULT and *length the characters needed when the buffer is too small (nothing
// is written past it), WSAEINVAL for another family, a null length or a short address.
extern "C" int WSAAddressToStringW(sockaddr* address, DWORD addressLength, void* protocolInfo, WCHAR* text,
                                   DWORD* length);
