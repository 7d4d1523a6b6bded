// ROOT\WMI's network adapter classes, from the machine's adapters (platform/netinfo/adapters.h):
//   MSNdis_EnumerateAdapter: InstanceName (the adapter's description), Active, DeviceName
//     ("\DEVICE\" and the adapter name the IP Helper gives out);
//   MSNdis_EthernetPermanentAddress: InstanceName, Active, NdisPermanentAddress (an embedded
//     MSNdis_NetworkAddress whose Address holds the factory address), for adapters that have one.
// The factory address of a host interface is what its driver reports (the ETHTOOL_GPERMADDR
// request); all zeros or no answer means none. Where the adapters fixture stands in for the host,
// the fixture kPermanentFixture gives them instead ("<name> <address>" a line, as adapters.txt
// writes addresses), and an adapter it leaves out has none.
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/com/wmiprovider.h"
#include "platform/netinfo/adapters.h"

namespace plat::wmi {

namespace {

constexpr const wchar_t* kNamespace = L"ROOT\\WMI";
constexpr const char* kPermanentFixture = "network/permanent.txt";
constexpr size_t kMaxFixtureBytes = 1 << 20;
// The longest hardware address a driver reports.
constexpr size_t kMaxAddressBytes = 32;

struct NdisAdapter {
  std::wstring instanceName;
  std::wstring deviceName;
  std::string hostName;
};

std::wstring Widen(const std::string& text) { return Utf8ToWideLossy(text); }

std::optional<std::string> FixtureFile(const char* relative) {
  const auto root = SysrootDir();
  if (!root) return std::nullopt;
  return *root + "/" + relative;
}

bool AdaptersFixtureInPlace() {
  const auto path = FixtureFile(netinfo::kAdaptersFixture);
  struct stat st {};
  return path && stat(path->c_str(), &st) == 0;
}

// "00-1A-2B-3C-4D-5E" or "00:1a:2b:3c:4d:5e": 1 to 8 bytes; empty when malformed.
std::vector<uint8_t> ParseAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string part;
  std::string normal = text;
  std::replace(normal.begin(), normal.end(), ':', '-');
  std::istringstream parts(normal);
  while (std::getline(parts, part, '-')) {
    if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1])) || bytes.size() == 8) {
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
  }
  return bytes;
}

// The fixture's factory addresses by interface name; a missing file gives none.
std::map<std::string, std::vector<uint8_t>> FixturePermanentAddresses() {
  std::map<std::string, std::vector<uint8_t>> addresses;
  const auto path = FixtureFile(kPermanentFixture);
  if (!path) return addresses;
  std::ifstream file(*path);
  std::string line;
  size_t read = 0;
  while (std::getline(file, line) && (read += line.size() + 1) <= kMaxFixtureBytes) {
    std::istringstream fields(line);
    std::string name, address;
    if (!(fields >> name) || name[0] == '#' || !(fields >> address)) continue;
    auto bytes = ParseAddress(address);
    if (!bytes.empty()) addresses[name] = std::move(bytes);
  }
  return addresses;
}

// A socket for the driver requests, closed at the end of its scope.
class RequestSocket {
 public:
  RequestSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;

  // The interface's factory address as its driver reports it; empty for none or all zeros.
  std::vector<uint8_t> PermanentAddress(const std::string& interfaceName) const {
    if (fd_ < 0 || interfaceName.size() >= IFNAMSIZ) return {};
    // The request's header, then room for the address the driver writes after it.
    alignas(ethtool_perm_addr) uint8_t buffer[sizeof(ethtool_perm_addr) + kMaxAddressBytes] = {};
    auto* header = reinterpret_cast<ethtool_perm_addr*>(buffer);
    header->cmd = ETHTOOL_GPERMADDR;
    header->size = kMaxAddressBytes;
    ifreq request{};
    std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size());
    request.ifr_data = reinterpret_cast<char*>(buffer);
    if (ioctl(fd_, SIOCETHTOOL, &request) != 0) return {};
    const size_t size = std::min<size_t>(header->size, kMaxAddressBytes);
    const uint8_t* data = buffer + sizeof(ethtool_perm_addr);
    std::vector<uint8_t> address(data, data + size);
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) return {};
    return address;
  }

 private:
  int fd_;
};

// The adapters under the names NDIS gives them: the description, made unique with " #2", " #3", ...
// The host's interfaces (but the loopback) are listed by name only, which is all these classes need
// and much cheaper than the whole adapter list; their description is their name.
HRESULT ListNdisAdapters(std::vector<NdisAdapter>& out) {
  std::vector<netinfo::Adapter> adapters;
  if (AdaptersFixtureInPlace()) {
    if (!netinfo::ListAdapters(adapters)) return WBEM_E_FAILED;
  } else {
    // The interface folder of sysfs: a directory read, where the kernel's own name list (netlink)
    // would fill in every interface's statistics too.
    DIR* folder = opendir("/sys/class/net");
    if (folder == nullptr) return WBEM_E_FAILED;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      // The loopback interface of a network namespace is always "lo".
      if (name == "." || name == ".." || name == "lo") continue;
      netinfo::Adapter a;
      a.name = name;
      a.description = name;
      adapters.push_back(std::move(a));
    }
    closedir(folder);
    std::sort(adapters.begin(), adapters.end(),
              [](const netinfo::Adapter& x, const netinfo::Adapter& y) { return x.name < y.name; });
  }
  std::map<std::string, int> seen;
  for (const auto& a : adapters) {
    const int n = ++seen[a.description];
    std::string name = a.description;
    if (n > 1) name += " #" + std::to_string(n);
    out.push_back({Widen(name), L"\\DEVICE\\" + Widen(netinfo::AdapterGuidName(a.name)), a.name});
  }
  return WBEM_S_NO_ERROR;
}

HRESULT EnumerateAdapters(std::vector<Row>& rows) {
  std::vector<NdisAdapter> adapters;
  const HRESULT hr = ListNdisAdapters(adapters);
  if (FAILED(hr)) return hr;
  for (const auto& a : adapters) {
    rows.push_back(Row{L"MSNdis_EnumerateAdapter",
                       {{L"InstanceName", Value::Text(a.instanceName)},
                        {L"Active", Value::Bool(true)},
                        {L"DeviceName", Value::Text(a.deviceName)}}});
  }
  return WBEM_S_NO_ERROR;
}

HRESULT PermanentAddresses(std::vector<Row>& rows) {
  std::vector<NdisAdapter> adapters;
  const HRESULT hr = ListNdisAdapters(adapters);
  if (FAILED(hr)) return hr;
  const bool fixture = AdaptersFixtureInPlace();
  const auto fixed = fixture ? FixturePermanentAddresses() : std::map<std::string, std::vector<uint8_t>>();
  std::optional<RequestSocket> socket;
  if (!fixture) socket.emplace();
  for (const auto& a : adapters) {
    std::vector<uint8_t> address;
    if (fixture) {
      auto it = fixed.find(a.hostName);
      if (it != fixed.end()) address = it->second;
    } else {
      address = socket->PermanentAddress(a.hostName);
    }
    if (address.empty()) continue;
    auto embedded = std::make_shared<Row>(Row{L"MSNdis_NetworkAddress", {{L"Address", Value::Bytes(address)}}});
    rows.push_back(Row{L"MSNdis_EthernetPermanentAddress",
                       {{L"InstanceName", Value::Text(a.instanceName)},
                        {L"Active", Value::Bool(true)},
                        {L"NdisPermanentAddress", Value::Object(std::move(embedded))}}});
  }
  return WBEM_S_NO_ERROR;
}

const ScopedProvider enumerateAdapter(kNamespace, L"MSNdis_EnumerateAdapter", EnumerateAdapters, Answers::kAtOnce);
const ScopedProvider permanentAddress(kNamespace, L"MSNdis_EthernetPermanentAddress", PermanentAddresses,
                                      Answers::kAtOnce);

}  // namespace

}  // namespace plat::wmi
