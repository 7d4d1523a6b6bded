// Network browsing: the WNet resource enumeration and the browser's server list (NetServerEnum).
// The simulated machine has no neighbours of its own: what it can browse is the fixture file
// "network/browse.txt" of the system root, one entry a line ("#" starts a comment line):
//
//   domain  CORP                       a domain or workgroup
//   domain  LAB  fail 53               one whose server list fails with that error number
//   machine CORP PC-01 10.0 0x401003   a machine of a domain: version major.minor, type bits (hex)
//
// Without the file the network holds its provider and no domain. A file that cannot be read as one
// fails every call with ERROR_INVALID_DATA. Records keep the system's field order so that code
// walking them runs as written; the texts an answer points at live in the same buffer.
#pragma once

#include "platform/wintypes.h"

#define RESOURCE_CONNECTED 0x00000001u
#define RESOURCE_GLOBALNET 0x00000002u
#define RESOURCE_REMEMBERED 0x00000003u

#define RESOURCETYPE_ANY 0x00000000u
#define RESOURCETYPE_DISK 0x00000001u
#define RESOURCETYPE_PRINT 0x00000002u

#define RESOURCEUSAGE_CONNECTABLE 0x00000001u
#define RESOURCEUSAGE_CONTAINER 0x00000002u

#define RESOURCEDISPLAYTYPE_GENERIC 0x00000000u
#define RESOURCEDISPLAYTYPE_DOMAIN 0x00000001u
#define RESOURCEDISPLAYTYPE_SERVER 0x00000002u
#define RESOURCEDISPLAYTYPE_NETWORK 0x00000006u

#define WNNC_NET_LANMAN 0x00020000u

#define ERROR_INVALID_LEVEL 124L
#define ERROR_NO_NETWORK 1222L

typedef DWORD NET_API_STATUS;
#define NERR_Success 0u
#define MAX_PREFERRED_LENGTH 0xFFFFFFFFu

#define SV_TYPE_WORKSTATION 0x00000001u
#define SV_TYPE_SERVER 0x00000002u
#define SV_TYPE_DOMAIN_CTRL 0x00000008u
#define SV_TYPE_DOMAIN_BAKCTRL 0x00000010u
#define SV_TYPE_NT 0x00001000u
#define SV_TYPE_SERVER_NT 0x00008000u
#define SV_TYPE_WINDOWS 0x00400000u
#define SV_TYPE_ALL 0xFFFFFFFFu

#define PLATFORM_ID_NT 500u

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
};
typedef NETRESOURCEW* LPNETRESOURCEW;

struct SERVER_INFO_101 {
  DWORD sv101_platform_id;
  LPWSTR sv101_name;
  DWORD sv101_version_major;  // low 4 bits the major version, the bits above flags
  DWORD sv101_version_minor;
  DWORD sv101_type;  // SV_TYPE_* bits
  LPWSTR sv101_comment;
};
typedef SERVER_INFO_101* LPSERVER_INFO_101;

// Opens an enumeration of the children of `resource` (null: the top of the network, the one
// provider "Microsoft Windows Network"; that provider: its domains and workgroups; a domain: its
// machines). Only RESOURCE_GLOBALNET is offered (ERROR_NOT_SUPPORTED for another scope); a resource
// the browse list does not know gives ERROR_BAD_NETPATH. Close with WNetCloseEnum.
extern "C" DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEW resource, HANDLE* enumeration);
// Fills `buffer` with as many of the remaining entries as fit (*count at most, 0xFFFFFFFF for any
// number), their texts after the records. ERROR_NO_MORE_ITEMS once all were given; ERROR_MORE_DATA
// with *bufferSize set to the bytes needed when not even the next entry fits.
extern "C" DWORD WNetEnumResourceW(HANDLE enumeration, DWORD* count, void* buffer, DWORD* bufferSize);
extern "C" DWORD WNetCloseEnum(HANDLE enumeration);
// The name of a network provider by its type: only WNNC_NET_LANMAN is known (ERROR_NO_NETWORK for
// another); *size in characters, ERROR_MORE_DATA with the size needed when it does not fit.
extern "C" DWORD WNetGetProviderNameW(DWORD netType, LPWSTR providerName, DWORD* size);

// The machines of `domain` (null: the machine's own, the first of the browse list) whose type
// shares a bit with `serverType`, at level 101 only (ERROR_INVALID_LEVEL otherwise). The answer is
// one buffer released with NetApiBufferFree. `serverName` must be null (the local browser).
// A domain the browse list marks as failing answers its error; an unknown one ERROR_BAD_NETPATH;
// no browse list at all: ERROR_NO_BROWSER_SERVERS_FOUND. `preferredMaxLength` below the answer's
// size gives the entries that fit and ERROR_MORE_DATA.
#define ERROR_NO_BROWSER_SERVERS_FOUND 6118L
extern "C" NET_API_STATUS NetServerEnum(LPCWSTR serverName, DWORD level, LPBYTE* buffer, DWORD preferredMaxLength,
                                        DWORD* entriesRead, DWORD* totalEntries, DWORD serverType, LPCWSTR domain,
                                        DWORD* resumeHandle);
extern "C" NET_API_STATUS NetApiBufferFree(void* buffer);
