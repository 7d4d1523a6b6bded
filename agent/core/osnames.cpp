// The operating-system ids the server knows and their display names, exactly as the server
// expects them.
#include <climits>
#include <cstring>

#include "agent/core/osversion.h"

namespace {

// One row serves both directions: an id finds its name, but a name finds its id only where byName
// is set, so a row can be displayed without being accepted back.
struct OsName {
  DWORD id;
  const char* name;
  bool byName;  // GetOSIDFromOSName knows the name
};

// Both lookups are linear scans, so row order does not matter, but ids and names must stay unique:
// the name lookup returns the first match, the id lookup the last. Each nonzero id that GetOSID
// can return needs a row here, or it has no display name.
constexpr OsName kNames[] = {
    {50001, "Windows Vista", true},
    {50002, "Windows Server 2008", true},
    {50003, "Windows 2003 Data Center 64 bit Edition(Itanium Based)", true},
    {50004, "Windows 2003 Enterprise 64 bit Edition(Itanium Based)", true},
    {50005, "Windows 2003 Data Center 64 bit Edition(AMD Based)", true},
    {50006, "Windows 2003 Enterprise 64 bit Edition(AMD Based)", true},
    {50007, "Windows 2003 Standard 64 bit Edition(AMD Based)", true},
    {50008, "Windows 2003 Data Center Edition", true},
    {50009, "Windows 2003 Enterprise Edition", true},
    {50010, "Windows 2003 Web Edition", true},
    {50011, "Windows 2003 Standard Edition", true},
    {50012, "Windows Server 2003 R2", true},
    {50013, "Windows XP Professional 64 bit", true},
    {50014, "Windows Server 2003", true},
    {50015, "Windows XP Home", true},
    {50016, "Windows XP Professional", true},
    {50017, "Windows 2000 Data Center Edition", true},
    {50018, "Windows 2000 Advance Server", true},
    {50019, "Windows 2000 Professional", true},
    {50020, "Windows NT Workstation", true},
    {50021, "Windows NT Server Enterprise", true},
    {50022, "Windows NT Server Standard", true},
    {50023, "Windows 95", true},
    {50024, "Windows 98", true},
    {50025, "Windows Millennium", true},
    {50026, "Windows Vista 64 bit", true},
    {50027, "Windows NT 3.51", true},
    {50028, "Windows 2000 Server", true},
    {50029, "Windows Server 2008 64 bit", true},
    {50030, "Windows Server 2008 R2", true},
    {50031, "Windows Server 2008 R2 64 bit", true},
    {50032, "Windows 7", true},
    {50033, "Windows 7 64 bit", true},
    {50034, "Windows 8", true},
    {50035, "Windows 8 64 bit", true},
    {50036, "Windows Server 2012", true},
    {50037, "Windows Server 2012 64 bit", true},
    {50038, "Windows 8.1", true},
    {50039, "Windows 8.1 64 bit", true},
    {50040, "Windows Server 2012 R2 64 bit", true},
    {50041, "Windows 10", true},
    {50042, "Windows 10 64 bit", true},
    {50043, "Windows Server 2016 64 bit", true},
    {50044, "Windows Small Business Server 2011 Essentials", false},
    {50045, "Windows Small Business Server 2011 Essentials 64 bit", false},
    {50046, "Windows Server 2019 64 bit", true},
    {50047, "Windows Server 2022 64 bit", true},
    {50048, "Windows 11", true},
    {50049, "Windows 11 64 bit", true},
};

}  // namespace

bool GetOSNameFromOSID(DWORD id, char* buffer, size_t size) {
  if (buffer == nullptr) return false;
  const OsName* entry = nullptr;
  for (const auto& n : kNames) {
    if (n.id == id) entry = &n;
  }
  // These failures leave the buffer untouched; only a name that is too long leaves a shortened
  // text behind.
  if (entry == nullptr || size == 0 || size > INT_MAX) return false;
  const size_t length = std::strlen(entry->name);
  // One byte is kept for the terminator. "Windows 10" has 10 characters: a size of 11 takes them
  // all, while a size of 8 takes just "Windows" and the result is false.
  const size_t copied = length < size ? length : size - 1;
  std::memcpy(buffer, entry->name, copied);
  buffer[copied] = '\0';
  return copied == length;
}

// Names are compared whole and byte for byte, so "windows 7" gives 0. That 0 is unambiguous
// because no row uses it as an id.
DWORD GetOSIDFromOSName(const char* name) {
  if (name == nullptr) return 0;
  for (const auto& n : kNames) {
    // Without the byName test, the names of 50044 and 50045 would be recognised too.
    if (n.byName && std::strcmp(n.name, name) == 0) return n.id;
  }
  return 0;
}
