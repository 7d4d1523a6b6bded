// The agent's firewall exceptions: an authorized application and a globally open port in the current
// profile of the older firewall interface, and a pair of inbound allow rules (UDP and TCP) of the
// rule-based interface. The installer adds them and the uninstaller removes them; the core library
// carries the family without calling it. Nothing here logs: callers log their own failures.
#pragma once

#include "platform/firewall/netfw.h"

// The current profile of the local policy; the caller releases it with WindowsFirewallCleanup.
HRESULT WindowsFirewallInitialize(INetFwProfile** profile);
void WindowsFirewallCleanup(INetFwProfile* profile);

// Adds `path` as an authorized application named `name` (enabled, all addresses). E_OUTOFMEMORY
// for an empty name.
HRESULT WindowsFirewallAddApp(INetFwProfile* profile, const wchar_t* path, const wchar_t* name);
// The same with its own COM set-up and profile.
bool AddAppToWindowsFirewall(const wchar_t* path, const wchar_t* name);
HRESULT RemoveAppFromWindowsFirewall(const wchar_t* path);

HRESULT WindowsFirewallAddPort(INetFwProfile* profile, LONG port, NET_FW_IP_PROTOCOL protocol, const wchar_t* name);
HRESULT WindowsFirewallRemovePort(INetFwProfile* profile, LONG port, NET_FW_IP_PROTOCOL protocol);
// A TCP port, with their own COM set-up and profile.
bool AddPortToWindowsFirewall(const wchar_t* name, LONG port);
bool RemovePortFromWindowsFirewall(LONG port);

// Two inbound allow rules named `name` for `path`, UDP first, then TCP, in all profiles. True only
// when both were added (the first stays when the second fails).
bool AddAppToVistaFirewall(const wchar_t* path, const wchar_t* name);
// Removes two rules of that name (one call for each); true once the rule collection was reached.
bool RemoveAppFromVistaFirewall(const wchar_t* name);

// The running program's folder with its trailing backslash, in its short form where the system has
// one, into a narrow buffer of MAX_PATH bytes.
bool GetModuleShortFolderPath(char* buffer);
