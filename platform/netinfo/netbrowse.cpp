/*
 * Answers Windows network browsing calls from a text fixture under the system root. WNetOpenEnumW
 * and NetServerEnum each read and parse the fixture anew into domains with their machines.
 * WNetOpenEnumW copies one level of that tree into an Enumeration behind a handle, which
 * WNetEnumResourceW reads in portions and WNetCloseEnum releases; later changes to the fixture do
 * not reach an open enumeration. NetServerEnum instead returns everything in one heap block, which
 * the caller gives back through NetApiBufferFree.
 */
#include "platform/netinfo/netbrowse.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace {

constexpr const char* kBrowseFixture = "network/browse.txt";
constexpr const wchar_t* kProviderName = L"Microsoft Windows Network";
// A fixture larger than this is not a browse list.
constexpr size_t kMaxFixtureBytes = 4u << 20;

struct Machine {
  std::wstring name;
  DWORD major = 0;
  DWORD minor = 0;
  DWORD type = 0;
};

struct Domain {
  std::wstring name;
  // Only NetServerEnum reports this error; WNetOpenEnumW lists the domain's machines regardless of
  // it.
  DWORD failure = 0;  // the server list's error, 0 when it answers
  std::vector<Machine> machines;
};

// Appends the file to `content`, which must start empty. No system root, or a file that does not
// open, is success with `present` false; a read error or an oversized file is failure with
// `present` true.
bool ReadFixture(std::string& content, bool& present) {
  present = false;
  const auto root = plat::SysrootDir();
  if (!root) return true;
  plat::HostFs& fs = plat::GetHostFs();
  const int fd = fs.Open(*root + "/" + kBrowseFixture, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return true;
  present = true;
  char buffer[4096];
  ssize_t n;
  while ((n = fs.Read(fd, buffer, sizeof(buffer))) > 0 && content.size() <= kMaxFixtureBytes) {
    content.append(buffer, static_cast<size_t>(n));
  }
  fs.Close(fd);
  // The size is tested again because the last read may have passed the limit just before the end
  // of the file was reached.
  return n == 0 && content.size() <= kMaxFixtureBytes;
}

// Ignores case. The pointer leads into the vector, so adding a domain can invalidate it.
Domain* FindDomain(std::vector<Domain>& domains, std::wstring_view name) {
  for (auto& d : domains) {
    if (plat::EqualsNoCase(d.name, name)) return &d;
  }
  return nullptr;
}

// Takes the whole text or nothing, and leaves `value` alone on failure. Base 16 also accepts a 0x
// prefix, so "1003" and "0x1003" both give 4099.
bool ParseNumber(const std::string& text, int base, DWORD& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  // strtoul accepts a minus sign and wraps the number, hence the test for '-'. The explicit limit
  // matters where unsigned long has 64 bits: 4294967296 sets no errno there.
  if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFul || text[0] == '-') return false;
  value = static_cast<DWORD>(v);
  return true;
}

// Reads the rest of a line such as "machine OFFICE PC1 10.0 1003": version 10 and 0 in decimal,
// type 0x1003 in hexadecimal. The domain must have been declared on an earlier line.
bool ParseMachine(std::istringstream& fields, std::vector<Domain>& domains) {
  std::string domain, name, version, type;
  if (!(fields >> domain >> name >> version >> type)) return false;
  Domain* d = FindDomain(domains, plat::Utf8ToWideLossy(domain));
  const size_t dot = version.find('.');
  Machine m;
  m.name = plat::Utf8ToWideLossy(name);
  if (d == nullptr || dot == std::string::npos || !ParseNumber(version.substr(0, dot), 10, m.major) ||
      !ParseNumber(version.substr(dot + 1), 10, m.minor) || !ParseNumber(type, 16, m.type)) {
    return false;
  }
  d->machines.push_back(std::move(m));
  return true;
}

// One record per line; blank lines and those whose first word begins with '#' are skipped. An
// unknown kind or a malformed record rejects the whole fixture.
bool ParseFixture(const std::string& content, std::vector<Domain>& domains) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string kind;
    if (!(fields >> kind) || kind[0] == '#') continue;
    if (kind == "machine") {
      if (!ParseMachine(fields, domains)) return false;
    } else if (kind == "domain") {
      std::string name, fail, error;
      if (!(fields >> name)) return false;
      Domain d{plat::Utf8ToWideLossy(name), 0, {}};
      // "domain OFFICE fail 53" makes the domain answer with error 53. Zero is refused because it
      // stands for a domain that answers.
      if (fields >> fail &&
          (fail != "fail" || !(fields >> error) || !ParseNumber(error, 10, d.failure) || d.failure == 0)) {
        return false;
      }
      // Names differing only in case count as duplicates, since FindDomain would never reach the
      // second one.
      if (FindDomain(domains, d.name) != nullptr) return false;
      domains.push_back(std::move(d));
    } else {
      return false;
    }
  }
  return true;
}

// The browse list, read at every call as the browser would answer it now. False (last error set)
// for a fixture that is not one; `present` tells whether there is a fixture at all.
bool LoadBrowseList(std::vector<Domain>& domains, bool& present) {
  std::string content;
  if (!ReadFixture(content, present) || (present && !ParseFixture(content, domains))) {
    // Parsing may have stopped midway, so the domains read up to then are dropped.
    domains.clear();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

// One entry of an open enumeration: a resource with its texts.
struct Resource {
  DWORD displayType = RESOURCEDISPLAYTYPE_GENERIC;
  DWORD usage = 0;
  std::wstring remoteName;
};

// The state behind an enumeration handle: the entries fixed at opening, and next_, the first one
// not yet delivered, which carries the position from call to call.
class Enumeration : public plat::Object {
 public:
  explicit Enumeration(std::vector<Resource> entries) : entries_(std::move(entries)) {}
  std::vector<Resource> entries_;
  size_t next_ = 0;
};

// Bytes, not characters, with the terminator included.
size_t TextBytes(const std::wstring& text) { return (text.size() + 1) * sizeof(WCHAR); }

}  // namespace

// Each call opens one level: a null resource gives the network itself, the provider's name gives
// the domains, and a domain's name gives its machines. Another remote name, or a resource without
// one, is ERROR_BAD_NETPATH. Without a fixture the network still appears, but holds no domains.
extern "C" DWORD WNetOpenEnumW(DWORD scope, DWORD /*type*/, DWORD /*usage*/, LPNETRESOURCEW resource,
                               HANDLE* enumeration) {
  if (enumeration == nullptr) return ERROR_INVALID_PARAMETER;
  *enumeration = nullptr;
  if (scope != RESOURCE_GLOBALNET) return ERROR_NOT_SUPPORTED;
  std::vector<Domain> domains;
  bool present = false;
  if (!LoadBrowseList(domains, present)) return ERROR_INVALID_DATA;
  std::vector<Resource> entries;
  const wchar_t* parent = resource != nullptr ? resource->lpRemoteName : nullptr;
  if (resource == nullptr) {
    entries.push_back({RESOURCEDISPLAYTYPE_NETWORK, RESOURCEUSAGE_CONTAINER, kProviderName});
  } else if (parent != nullptr && plat::EqualsNoCase(parent, kProviderName)) {
    for (const auto& d : domains) entries.push_back({RESOURCEDISPLAYTYPE_DOMAIN, RESOURCEUSAGE_CONTAINER, d.name});
  } else if (const Domain* d = parent != nullptr ? FindDomain(domains, parent) : nullptr; d != nullptr) {
    for (const auto& m : d->machines) {
      entries.push_back({RESOURCEDISPLAYTYPE_SERVER, RESOURCEUSAGE_CONTAINER, L"\\\\" + m.name});
    }
  } else {
    return ERROR_BAD_NETPATH;
  }
  *enumeration = plat::InsertHandle(std::make_shared<Enumeration>(std::move(entries)));
  return ERROR_SUCCESS;
}

// Delivers up to *count entries and moves the position past them; *count then holds the number
// given. The string pointers lead into the caller's buffer and last only as long as it does.
extern "C" DWORD WNetEnumResourceW(HANDLE enumeration, DWORD* count, void* buffer, DWORD* bufferSize) {
  if (count == nullptr || bufferSize == nullptr || (buffer == nullptr && *bufferSize != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto e = plat::LookupHandleAs<Enumeration>(enumeration);
  if (!e) return ERROR_INVALID_HANDLE;
  if (e->next_ >= e->entries_.size()) return ERROR_NO_MORE_ITEMS;
  // Records from the front of the buffer, their texts from the back.
  auto* records = static_cast<NETRESOURCEW*>(buffer);
  auto* end = static_cast<BYTE*>(buffer) + *bufferSize;
  size_t used = 0;
  DWORD given = 0;
  while (e->next_ < e->entries_.size() && given < *count) {
    const Resource& r = e->entries_[e->next_];
    const size_t need = sizeof(NETRESOURCEW) + TextBytes(r.remoteName) + TextBytes(kProviderName);
    // `used` counts records and texts together, so the two ends of the buffer cannot meet. If not
    // even one entry fits, the position stays and *bufferSize tells what that entry needs;
    // otherwise the remaining entries wait for the next call.
    if (used + need > *bufferSize) {
      if (given == 0) {
        *bufferSize = static_cast<DWORD>(need);
        return ERROR_MORE_DATA;
      }
      break;
    }
    auto put = [&end](const std::wstring& text) {
      end -= TextBytes(text);
      std::memcpy(end, text.c_str(), TextBytes(text));
      return reinterpret_cast<LPWSTR>(end);
    };
    NETRESOURCEW& out = records[given];
    out =
        NETRESOURCEW{RESOURCE_GLOBALNET, RESOURCETYPE_ANY, r.displayType, r.usage, nullptr, nullptr, nullptr, nullptr};
    out.lpRemoteName = put(r.remoteName);
    out.lpProvider = put(kProviderName);
    used += need;
    ++given;
    ++e->next_;
  }
  *count = given;
  return ERROR_SUCCESS;
}

extern "C" DWORD WNetCloseEnum(HANDLE enumeration) {
  // The typed lookup comes first so that a handle to another kind of object is refused rather than
  // removed.
  if (!plat::LookupHandleAs<Enumeration>(enumeration)) return ERROR_INVALID_HANDLE;
  plat::RemoveHandle(enumeration);
  return ERROR_SUCCESS;
}

// *size counts characters here, not bytes: the name has 25 and its terminator makes 26.
extern "C" DWORD WNetGetProviderNameW(DWORD netType, LPWSTR providerName, DWORD* size) {
  if (size == nullptr || (providerName == nullptr && *size != 0)) return ERROR_INVALID_PARAMETER;
  if (netType != WNNC_NET_LANMAN) return ERROR_NO_NETWORK;
  const size_t chars = std::wcslen(kProviderName) + 1;
  if (*size < chars) {
    *size = static_cast<DWORD>(chars);
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(providerName, kProviderName, chars);
  return ERROR_SUCCESS;
}

// Lists the machines of one domain whose type shares at least one bit with `serverType`. A null or
// empty domain means the first in the fixture. The outputs are cleared before the later checks, so
// those failures leave a null buffer; no matching machine is success, also with a null buffer.
extern "C" NET_API_STATUS NetServerEnum(LPCWSTR serverName, DWORD level, LPBYTE* buffer, DWORD preferredMaxLength,
                                        DWORD* entriesRead, DWORD* totalEntries, DWORD serverType, LPCWSTR domain,
                                        DWORD* /*resumeHandle*/) {
  if (buffer == nullptr || entriesRead == nullptr || totalEntries == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entriesRead = *totalEntries = 0;
  if (level != 101) return ERROR_INVALID_LEVEL;
  if (serverName != nullptr && serverName[0] != L'\0') return ERROR_BAD_NETPATH;
  std::vector<Domain> domains;
  bool present = false;
  if (!LoadBrowseList(domains, present)) return ERROR_INVALID_DATA;
  if (!present || domains.empty()) return ERROR_NO_BROWSER_SERVERS_FOUND;
  const Domain* d = domain != nullptr && domain[0] != L'\0' ? FindDomain(domains, domain) : &domains.front();
  if (d == nullptr) return ERROR_BAD_NETPATH;
  if (d->failure != 0) return d->failure;

  std::vector<const Machine*> chosen;
  for (const auto& m : d->machines) {
    if ((m.type & serverType) == 0) continue;
    chosen.push_back(&m);
  }
  *totalEntries = static_cast<DWORD>(chosen.size());
  // Only whole entries that fit the preferred length are given.
  size_t fit = 0, fitBytes = 0;
  // Stops at the first entry that does not fit, so the entries given are the first `fit` of
  // `chosen`. With 100 bytes for each of three machines and a limit of 250, two are given,
  // *totalEntries is 3 and the result is ERROR_MORE_DATA.
  for (const Machine* m : chosen) {
    const size_t need = sizeof(SERVER_INFO_101) + TextBytes(m->name);
    if (fitBytes + need > preferredMaxLength) break;
    fitBytes += need;
    ++fit;
  }
  if (fit == 0 && !chosen.empty()) return ERROR_MORE_DATA;
  if (chosen.empty()) return NERR_Success;
  // Records and names share one block, so a single NetApiBufferFree releases them all.
  auto* block = static_cast<BYTE*>(std::calloc(1, fitBytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* records = reinterpret_cast<SERVER_INFO_101*>(block);
  BYTE* text = block + fit * sizeof(SERVER_INFO_101);
  // Shared by all records and outside the block, so it is neither counted in the size nor freed
  // with it.
  static WCHAR noComment[1] = {L'\0'};
  for (size_t i = 0; i < fit; ++i) {
    const Machine& m = *chosen[i];
    std::memcpy(text, m.name.c_str(), TextBytes(m.name));
    records[i] = SERVER_INFO_101{PLATFORM_ID_NT, reinterpret_cast<LPWSTR>(text), m.major, m.minor, m.type, noComment};
    text += TextBytes(m.name);
  }
  *buffer = block;
  *entriesRead = static_cast<DWORD>(fit);
  return fit < chosen.size() ? ERROR_MORE_DATA : NERR_Success;
}

// Must stay the counterpart of the calloc in NetServerEnum. Null is accepted, as free ignores it.
extern "C" NET_API_STATUS NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return NERR_Success;
}
