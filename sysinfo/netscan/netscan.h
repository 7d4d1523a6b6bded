// netscan.dll: the machines of the Windows network that this machine can browse, live as a list or
// kept in the data file "acnetenm.dat" of the calling process's current folder.
//
// On this platform there are no ordinals: importers bind every export by its name.
#pragma once

#include "platform/wintypes.h"

#define NETSCAN_API extern "C" __attribute__((visibility("default")))

#define SERVER_RECORD_DOMAIN 2
#define SERVER_RECORD_MACHINE 3
#define SERVER_RECORD_TEXT_CHARS 260

// One domain or machine. In the data file it is 1570 bytes, packed, texts UTF-16LE (datafile.h).
struct SERVER_RECORD {
  WORD wKind;                                    // SERVER_RECORD_DOMAIN or SERVER_RECORD_MACHINE
  WCHAR szResName[SERVER_RECORD_TEXT_CHARS];     // domain name or machine name
  WCHAR szDomainName[SERVER_RECORD_TEXT_CHARS];  // the machine's domain; empty in a domain record
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  WCHAR szOSName[SERVER_RECORD_TEXT_CHARS];
};

struct SERVER_RECORD_NODE {
  SERVER_RECORD record;
  SERVER_RECORD_NODE* pNext;
};

struct UNPROTECTED_MACHINES {
  SYSTEMTIME stTime;
  DWORD dwCount;
  SERVER_RECORD_NODE* pList;
};

// Enumerates every domain's machines into acnetenm.dat, replacing the file whole; FALSE (count 0,
// the old file untouched) on failure or when `stopEvent` (may be null) is signalled on the way.
NETSCAN_API BOOL EnumAllMachines(HANDLE stopEvent, DWORD* count);
NETSCAN_API BOOL EnumDomains(DWORD* count);
NETSCAN_API BOOL EnumServers(DWORD* count);
// Lists of GetEnumeratedEndpoints; TRUE always (a null list included).
NETSCAN_API BOOL FreeNetResourcesList(SERVER_RECORD_NODE* list);
// Lists of ReadNetEnumMachineInfo; FALSE for a null list.
NETSCAN_API BOOL FreeServerRecordLinkList(SERVER_RECORD_NODE* list);
// The machines of all domains, in domain order, or null (none, or a failure).
NETSCAN_API SERVER_RECORD_NODE* GetEnumeratedEndpoints();
NETSCAN_API BOOL GetNetEnumMachineInfoRecordCount(DWORD* count);
// TRUE with the data file's time, a count of 0 and no list: which machines are unprotected is not
// known here.
NETSCAN_API BOOL GetUnprotectedMachines(UNPROTECTED_MACHINES* machines);
NETSCAN_API BOOL ReadNetEnumMachineInfo(SERVER_RECORD_NODE** list, DWORD* count);
