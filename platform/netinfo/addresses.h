// The IP Helper's address list (GetAdaptersAddresses, IPv4) and the route choice (GetBestInterface)
// over the machine's network adapters (adapters.h), with the loopback pseudo-interface that the
// system lists beside them (127.0.0.1/8, type IF_TYPE_SOFTWARE_LOOPBACK; index 1 unless an adapter
// has it, then the one after the adapters').
//
// GetBestInterface asks the host when the adapters are the host's: a connected UDP socket (no
// packet is sent) tells which local address the kernel would send from, and the adapter holding
// it is the answer. With the system root's adapters fixture it chooses as a router would: the
// adapter whose address's network holds the destination with the longest prefix, else the first
// with a default gateway.
#pragma once

#include <sys/socket.h>

#include "platform/netinfo/iphelper.h"
#include "platform/wintypes.h"

#define IF_TYPE_SOFTWARE_LOOPBACK 24u
#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232L
#endif
#ifndef ERROR_HOST_UNREACHABLE
#define ERROR_HOST_UNREACHABLE 1232L
#endif
#ifndef ERROR_CAN_NOT_COMPLETE
#define ERROR_CAN_NOT_COMPLETE 1003L
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif

typedef ULONG IPAddr;  // an IPv4 address in network byte order

enum IF_OPER_STATUS { IfOperStatusUp = 1, IfOperStatusDown = 2 };

#define IP_ADAPTER_DHCP_ENABLED 0x4u
#define IP_ADAPTER_NETBIOS_OVER_TCPIP_ENABLED 0x40u
#define IP_ADAPTER_IPV4_ENABLED 0x80u
#define IP_ADAPTER_IPV6_ENABLED 0x100u
#define GAA_FLAG_INCLUDE_PREFIX 0x10u
#define GAA_FLAG_INCLUDE_WINS_INFO 0x40u
#define GAA_FLAG_INCLUDE_GATEWAYS 0x80u

struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  INT PrefixOrigin;
  INT SuffixOrigin;
  INT DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  BYTE OnLinkPrefixLength;
};
typedef IP_ADAPTER_UNICAST_ADDRESS* PIP_ADAPTER_UNICAST_ADDRESS;

// The shape the system shares among its DNS server, gateway and WINS server records.
struct IP_ADAPTER_SERVER_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Reserved;
    };
  };
  IP_ADAPTER_SERVER_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};
typedef IP_ADAPTER_SERVER_ADDRESS IP_ADAPTER_DNS_SERVER_ADDRESS;
typedef IP_ADAPTER_SERVER_ADDRESS IP_ADAPTER_GATEWAY_ADDRESS;
typedef IP_ADAPTER_SERVER_ADDRESS IP_ADAPTER_WINS_SERVER_ADDRESS;

// The system's record up to its tunnel type, in its layout.
struct IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    };
  };
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  IP_ADAPTER_SERVER_ADDRESS* FirstDnsServerAddress;
  WCHAR* DnsSuffix;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  IF_OPER_STATUS OperStatus;
  ULONG Ipv6IfIndex;
  ULONG ZoneIndices[16];
  void* FirstPrefix;
  ULONGLONG TransmitLinkSpeed;
  ULONGLONG ReceiveLinkSpeed;
  IP_ADAPTER_SERVER_ADDRESS* FirstWinsServerAddress;
  IP_ADAPTER_SERVER_ADDRESS* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  ULONGLONG Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  UINT CompartmentId;
  BYTE NetworkGuid[16];
  INT ConnectionType;
  INT TunnelType;
};
typedef IP_ADAPTER_ADDRESSES* PIP_ADAPTER_ADDRESSES;

extern "C" {

// AF_INET, AF_INET6 or AF_UNSPEC (both) addresses: unicast addresses with their on-link prefix
// lengths, DNS servers, and with the flags GAA_FLAG_INCLUDE_GATEWAYS and GAA_FLAG_INCLUDE_WINS_INFO
// gateways and WINS servers. Adapters that are down list no address. ERROR_SUCCESS;
// ERROR_BUFFER_OVERFLOW with *size set to the bytes needed; ERROR_NO_DATA; ERROR_INVALID_PARAMETER
// for a null size or another family.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, PIP_ADAPTER_ADDRESSES addresses, ULONG* size);

// The index of the interface that routes to `destination`: NO_ERROR, ERROR_INVALID_PARAMETER (null
// index), ERROR_HOST_UNREACHABLE (no route), ERROR_CAN_NOT_COMPLETE (the adapters cannot be read).
DWORD GetBestInterface(IPAddr destination, DWORD* index);

}  // extern "C"
