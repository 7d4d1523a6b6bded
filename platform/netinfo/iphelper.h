// The IP Helper's adapter list (GetAdaptersInfo) over the machine's network adapters (adapters.h).
// The records keep the system's layout and limits so that code walking the list runs as written.
#pragma once

#include <ctime>

#include "platform/wintypes.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define MIB_IF_TYPE_OTHER 1u
#define MIB_IF_TYPE_ETHERNET 6u
#define MIB_IF_TYPE_PPP 23u
#define MIB_IF_TYPE_LOOPBACK 24u
#define IF_TYPE_IEEE80211 71u
#define IF_TYPE_TUNNEL 131u

// A dotted IPv4 text, with room for "255.255.255.255" and the terminator.
struct IP_ADDRESS_STRING {
  char String[16];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

// Fills `info` with the adapter list: one entry per adapter, chained through Next, the entries'
// extra addresses stored in the same buffer. Results: ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with
// *size set to the bytes needed when `info` is null or *size is too small; ERROR_NO_DATA when the
// machine has no adapter; ERROR_INVALID_PARAMETER for a null size; ERROR_INVALID_DATA for a fixture
// file that cannot be read as one (adapters.h).
extern "C" ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

// What an adapter's DNS settings and automatic private addressing are.
struct IP_PER_ADAPTER_INFO {
  UINT AutoconfigEnabled;
  UINT AutoconfigActive;
  PIP_ADDR_STRING CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;  // IPv4 servers only, chained through Next
};
typedef IP_PER_ADAPTER_INFO* PIP_PER_ADAPTER_INFO;

// The facts of the adapter of that interface index: ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with *size
// set when `info` is null or *size too small; ERROR_NO_DATA for an index no adapter has (the loopback
// pseudo-interface included); ERROR_INVALID_PARAMETER for a null size.
extern "C" DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size);

// The IPv4 address table: one row per address of every adapter (the loopback's included), addresses
// and masks in network byte order.
struct MIB_IPADDRROW {
  DWORD dwAddr;
  DWORD dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  unsigned short unused1;
  unsigned short wType;
};
struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[1];
};
typedef MIB_IPADDRTABLE* PMIB_IPADDRTABLE;

// ERROR_SUCCESS; ERROR_INSUFFICIENT_BUFFER with *size set; ERROR_INVALID_PARAMETER for a null size.
// With `order` the rows are sorted by address (lowest first), else by interface index.
extern "C" DWORD GetIpAddrTable(PMIB_IPADDRTABLE table, ULONG* size, BOOL order);
