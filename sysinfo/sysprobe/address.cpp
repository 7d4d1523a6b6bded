// The IPv4 address by which this machine reaches the management server.
#include <cstring>
#include <memory>
#include <string>

#include "platform/net/winsock.h"
#include "platform/netinfo/addresses.h"
#include "sysinfo/sysprobe/internal.h"

namespace sysprobe {

namespace {

// Finds the local IPv4 address that leads to a server, in two stages. SysPrbGetIPAddress starts
// Winsock, turns a name into dotted text and hands it to GetBestClientIP, which asks for the
// interface of the route and then looks that interface up in the adapter list. When this fails or
// yields the loopback address, the machine's own host name is resolved instead. Addresses travel
// as DWORDs in network byte order, so kLoopback compares directly with them.
constexpr DWORD kLoopback = 0x0100007F;  // 127.0.0.1 in network order, read as a little-endian number

// The first IPv4 address of a name (the empty name: this host's own), through the thread-safe lookup.
bool ResolveFirst(const char* name, DWORD* address) {
  // The AF_INET hint limits results to IPv4, which is what makes the cast of ai_addr to
  // sockaddr_in valid below.
  ADDRINFOA hints = {};
  hints.ai_family = AF_INET;
  ADDRINFOA* result = nullptr;
  const char* node = (name == nullptr || name[0] == '\0') ? "localhost" : name;
  const int rc = GetAddrInfoA(node, nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "gethostbyname Failed (%u)", static_cast<unsigned>(rc));
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  // The address was copied out above, because the result list is gone after this call.
  FreeAddrInfoA(result);
  return true;
}

// Takes network byte order: 0x0100007F, stored as the bytes 7F 00 00 01, gives 127.0.0.1.
std::string Dotted(DWORD address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a = {};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// A Winsock use for the length of one export.
class WinsockUse {
 public:
  WinsockUse() : started_(WSAStartup(0x0202, &data_) == 0) {}
  ~WinsockUse() {
    // Only a successful WSAStartup may be paired with WSACleanup, so a failed start is not undone.
    if (started_) WSACleanup();
  }
  bool started() const { return started_; }
  const WSADATA& data() const { return data_; }

 private:
  // Must stay declared before started_: members are initialised in this order, and WSAStartup
  // fills data_ while started_ is initialised. Swapped, the zeroing would wipe the version
  // afterwards.
  WSADATA data_ = {};
  bool started_;
};

}  // namespace

// Expects dotted text, since inet_addr resolves no names; the caller does that first.
bool GetBestClientIP(DWORD* address, const char* server) {
  if (address == nullptr || server == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "Invalid parameter.");
    return false;
  }
  if (server[0] == '\0') {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetPrivateProfileString failed for server IP");
    return false;
  }
  const in_addr_t target = inet_addr(server);
  if (target == INADDR_NONE) SYSPRB_LOGA(LOG_LEVEL_ERROR, "inet_addr() failed, Error: %lu", 0ul);
  SYSPRB_LOGA(LOG_LEVEL_INFO, "Input IP or Domain: %lu.", static_cast<unsigned long>(target));
  DWORD best = 0;
  // The index stored in best is the key for the adapter search below.
  const DWORD rc = GetBestInterface(target, &best);
  if (rc != NO_ERROR) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "GetBestInterface failed,GetLastError: %lu, RetVal:%lu.",
                static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(rc));
    switch (rc) {
      case ERROR_CAN_NOT_COMPLETE:
        SYSPRB_LOGA(LOG_LEVEL_ERROR, "ERROR_CAN_NOT_COMPLETE");
        break;
      case ERROR_INVALID_PARAMETER:
        SYSPRB_LOGA(LOG_LEVEL_ERROR, "ERROR_INVALID_PARAMETER");
        break;
      case ERROR_NOT_SUPPORTED:
        SYSPRB_LOGA(LOG_LEVEL_ERROR, "ERROR_NOT_SUPPORTED");
        break;
      case ERROR_HOST_UNREACHABLE:
        SYSPRB_LOGA(LOG_LEVEL_ERROR, "ERROR_HOST_UNREACHABLE");
        break;
      default:
        SYSPRB_LOGA(LOG_LEVEL_INFO, "other Error, Exit.");
        break;
    }
    return false;
  }
  // A machine with many interfaces needs more than the first guess: the list is read again with
  // the size it asked for (it may grow between two reads, so a few times).
  ULONG size = 15000;
  std::unique_ptr<BYTE[]> buffer;
  // Starting as an overflow lets the loop run the first time, and makes a failed allocation end in
  // the error return below.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new (std::nothrow) BYTE[size]);
    if (buffer == nullptr) break;
    // On overflow size receives the needed length: if 20000 bytes are needed, the second attempt
    // allocates 20000.
    result = GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (result != ERROR_SUCCESS) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "pfAdapterAddresses failed");
    return false;
  }
  // The records and their addresses all lie inside buffer, so it must outlive this walk.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    if (a->IfIndex != best) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      *address = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr;
      SYSPRB_LOGA(LOG_LEVEL_ERROR, "IP Address is : (%s), Dword IP Address : (%u)", Dotted(*address).c_str(),
                  static_cast<unsigned>(*address));
      break;
    }
    break;
  }
  SYSPRB_LOGA(LOG_LEVEL_DEBUG, "Success...");
  return true;
}

}  // namespace sysprobe

using namespace sysprobe;

SYSPRB_BOOL SysPrbGetIPAddress(const char* server, DWORD* address) {
  if (server == nullptr || address == nullptr) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "NULL  Parameter Received9");
    return false;
  }
  // Lives until the function returns, so the lookups below run with Winsock started and each
  // return path ends its use.
  WinsockUse winsock;
  if (!winsock.started()) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "WSAStartUp Failed(%u)", GetLastError());
    return false;
  }
  const WORD version = winsock.data().wVersion;
  // The low byte is the major version and the high byte the minor: 2.2 is 0x0202.
  if ((version & 0xFF) != 2 || (version >> 8) != 2) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "LOBYTE(wsaData.wVersion) != 2 || HIBYTE(wsaData.wVersion) != 2, hence returning");
    return false;
  }
  std::string target = server;
  if (target.find_first_not_of("0123456789.:") != std::string::npos) {
    SYSPRB_LOGA(LOG_LEVEL_DEBUG, "This is Domain Name.");
    DWORD resolved = 0;
    if (!ResolveFirst(target.c_str(), &resolved)) return false;
    target = Dotted(resolved);
  } else {
    SYSPRB_LOGA(LOG_LEVEL_DEBUG, "This is IP address.");
  }
  if (GetBestClientIP(address, target.c_str()) && *address != kLoopback) {
    SYSPRB_LOGA(LOG_LEVEL_DEBUG, "Exit");
    return true;
  }
  // The local host's own name gives the fallback (which may well be 127.0.0.1).
  char host[128] = {};
  if (gethostname(host, sizeof(host)) != 0) {
    SYSPRB_LOGA(LOG_LEVEL_ERROR, "gethostname failed");
    return false;
  }
  // A local result leaves *address untouched if this last lookup fails.
  DWORD own = 0;
  if (!ResolveFirst(host, &own)) return false;
  *address = own;
  SYSPRB_LOGA(LOG_LEVEL_INFO, "IP Address is : (%s), Dword IP Address : (%u)", Dotted(own).c_str(),
              static_cast<unsigned>(own));
  return true;
}
