// The hardware address of the machine's first network adapter.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/netinfo/iphelper.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/guard.h"

AGENTUTIL_API bool getMAC(char* out, int outSize) {
  return agentutil::Guard([&] {
    if (out == nullptr || outSize <= 0) return false;
    // Room for one adapter first; the size the system reports when there are more.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buffer(size);
    ULONG rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.assign(size, 0);
      rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
    }
    if (rc != ERROR_SUCCESS) return false;
    const auto* first = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", first->Address[0], first->Address[1],
                  first->Address[2], first->Address[3], first->Address[4], first->Address[5]);
    if (sizeof(text) > static_cast<size_t>(outSize)) return false;
    std::memcpy(out, text, sizeof(text));
    return true;
  });
}
