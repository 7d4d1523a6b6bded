/*
 * Builds the IP Helper's adapter list in a single buffer owned by the caller. The adapters are
 * read afresh at each call and the bytes they need are worked out before anything is written, so a
 * short buffer keeps its content. The entries form an array at the front and the further IPv4
 * addresses follow it. All links point into that same buffer, so it must not be moved while the
 * list is in use.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netinfo/adapters.h"
#include "platform/netinfo/iphelper.h"

namespace {

void SetAddressText(IP_ADDRESS_STRING& field, const std::string& text) {
  std::memset(field.String, 0, sizeof(field.String));
  std::memcpy(field.String, text.data(), std::min(text.size(), sizeof(field.String) - 1));
}

// Adds no terminator itself: the field must be zeroed beforehand, as GetAdaptersInfo does for the
// whole buffer. Longer text is cut so that the last byte stays zero.
void SetText(char* field, size_t fieldSize, const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

}  // namespace

extern "C" ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<plat::netinfo::Adapter> adapters;
  if (!plat::netinfo::ListAdapters(adapters)) return GetLastError();
  if (adapters.empty()) return ERROR_NO_DATA;

  // The entries first, then one address record for every IPv4 address past an entry's first.
  size_t extra = 0;
  // Adapters with 1, 3 and 0 addresses need 0 + 2 + 0 = 2 extra records; the size test keeps 0 - 1
  // from wrapping.
  for (const auto& a : adapters) extra += a.ipv4.size() > 1 ? a.ipv4.size() - 1 : 0;
  const size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  if (info == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(info + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    IP_ADAPTER_INFO& entry = info[i];
    entry.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
    entry.ComboIndex = a.index;
    SetText(entry.AdapterName, sizeof(entry.AdapterName), plat::netinfo::AdapterGuidName(a.name));
    SetText(entry.Description, sizeof(entry.Description), a.description);
    entry.AddressLength = static_cast<UINT>(a.hardwareAddress.size());
    std::memcpy(entry.Address, a.hardwareAddress.data(), a.hardwareAddress.size());
    entry.Index = a.index;
    entry.Type = a.type;
    // The system shows an adapter without an address or gateway as 0.0.0.0.
    SetAddressText(entry.IpAddressList.IpAddress, a.ipv4.empty() ? "0.0.0.0" : a.ipv4[0].address);
    SetAddressText(entry.IpAddressList.IpMask, a.ipv4.empty() ? "0.0.0.0" : a.ipv4[0].mask);
    IP_ADDR_STRING* last = &entry.IpAddressList;
    // `more` is not reset between adapters, so each one takes its records where the previous one
    // stopped. The last record's Next stays null from the memset.
    for (size_t k = 1; k < a.ipv4.size(); ++k, ++more) {
      SetAddressText(more->IpAddress, a.ipv4[k].address);
      SetAddressText(more->IpMask, a.ipv4[k].mask);
      last->Next = more;
      last = more;
    }
    SetAddressText(entry.GatewayList.IpAddress, a.gateway.empty() ? "0.0.0.0" : a.gateway);
    SetAddressText(entry.GatewayList.IpMask, a.gateway.empty() ? "0.0.0.0" : "255.255.255.255");
    entry.DhcpEnabled = a.dhcp ? 1 : 0;
    entry.HaveWins = a.winsServers.empty() ? FALSE : TRUE;
    SetAddressText(entry.PrimaryWinsServer.IpAddress, a.winsServers.empty() ? "0.0.0.0" : a.winsServers[0]);
    SetAddressText(entry.SecondaryWinsServer.IpAddress, a.winsServers.size() < 2 ? "0.0.0.0" : a.winsServers[1]);
  }
  *size = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}
