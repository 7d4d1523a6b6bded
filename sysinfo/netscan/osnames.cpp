/*
 * Turns a Windows version and server-type bits into a readable system name. Each known version has
 * a row with two names, and the bits choose between them; 4.0 without server bits has no second
 * name, so further bits decide there.
 */
#include "sysinfo/netscan/netscan_impl.h"

namespace netscan {
namespace {

struct OsName {
  DWORD major;
  DWORD minor;
  const char* serverLike;
  const char* otherwise;
};

constexpr OsName kNames[] = {
    {10, 0, "Windows Server 2016 Technical Preview", "Windows 10"},
    {6, 3, "Windows Server 2012 R2", "Windows 8.1"},
    {6, 2, "Windows Server 2012", "Windows 8"},
    {6, 1, "Windows Server 2008 R2", "Windows 7"},
    {6, 0, "Windows Server 2008", "Windows Vista"},
    {5, 2, "Windows Server 2003", "Windows Server 2003"},
    {5, 1, "Windows XP", "Windows XP"},
    {5, 0, "Windows 2000 server", "Windows 2000"},
    {4, 0, "Windows NT Server 4.0", nullptr},  // a workstation is told by its type bits below
    {3, 51, "Windows NT 3.51", "Windows NT 3.51"},
    {4, 10, "Windows 98", "Windows 98"},
    {4, 90, "Windows ME", "Windows ME"},
};

}  // namespace

const char* OsNameOf(DWORD major, DWORD minor, DWORD serverType) {
  const bool serverLike = (serverType & (SV_TYPE_SERVER_NT | SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL)) != 0;
  for (const auto& n : kNames) {
    if (n.major != major || n.minor != minor) continue;
    if (serverLike) return n.serverLike;
    if (n.otherwise != nullptr) return n.otherwise;
    // Tested before SV_TYPE_WINDOWS, so a 4.0 machine with both bits is "Windows NT 4.0".
    if ((serverType & SV_TYPE_NT) != 0) return "Windows NT 4.0";
    if ((serverType & SV_TYPE_WINDOWS) != 0) return "Windows 95";
    return nullptr;
  }
  // Only exact versions match: 6.4 falls through to here although 6.3 has a row.
  return nullptr;
}

}  // namespace netscan
