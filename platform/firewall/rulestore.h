// The firewall's rule store: the machine's firewall exceptions, kept in the registry store of the
// system root under the layer's own key HKEY_LOCAL_MACHINE\SYSTEM\SimulatedMachine\Firewall, so
// that every process of that root sees the same exceptions and a test can look at them.
//
//   AuthorizedApplications   one value per program, named by its image path
//   GloballyOpenPorts        one value per port, named "<port>/<protocol>"
//   Rules                    one value per rule, under a name of its own, in the order added
//   ServiceStopped           a DWORD; non-zero stands for a stopped firewall service
//
// Each entry is a REG_MULTI_SZ of "Field=value" lines. Results are Windows error codes.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace plat::firewall {

struct AppEntry {
  std::wstring path;
  std::wstring name;
  bool enabled = true;
};

struct PortEntry {
  LONG port = 0;
  LONG protocol = 6;
  std::wstring name;
  bool enabled = true;
};

struct RuleEntry {
  std::wstring name;
  std::wstring application;
  LONG protocol = 256;
  LONG direction = 1;
  LONG profiles = 0x7FFFFFFF;
  LONG action = 1;
  bool enabled = false;
};

// Whether the firewall service runs (the default of a new system root).
bool ServiceRunning();
DWORD SetServiceRunning(bool running);

// Applications, keyed by path ignoring case; adding one replaces an entry of the same path.
DWORD AddApp(const AppEntry& app);
DWORD RemoveApp(const std::wstring& path);  // ERROR_FILE_NOT_FOUND when absent
DWORD FindApp(const std::wstring& path, AppEntry& app);
std::vector<AppEntry> ListApps();

// Ports, keyed by number and protocol.
DWORD AddPort(const PortEntry& port);
DWORD RemovePort(LONG port, LONG protocol);  // ERROR_FILE_NOT_FOUND when absent
DWORD FindPort(LONG port, LONG protocol, PortEntry& entry);
std::vector<PortEntry> ListPorts();

// Rules, in the order they were added; several may share a name.
DWORD AddRule(const RuleEntry& rule);
DWORD RemoveFirstRule(const std::wstring& name);  // ERROR_FILE_NOT_FOUND when none has that name
DWORD FindFirstRule(const std::wstring& name, RuleEntry& rule);
std::vector<RuleEntry> ListRules();

}  // namespace plat::firewall
