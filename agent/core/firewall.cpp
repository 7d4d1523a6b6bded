/*
 * Adds and removes Windows Firewall exceptions through two COM interfaces, and finds the running
 * program's folder. Work on the older interface goes through OnCurrentProfile, which starts COM,
 * fetches the current profile, hands it to a lambda and releases it; the functions that take a
 * profile rely on their caller for that set-up. Work on rules goes through OnRules in the same
 * way, with the rule collection in place of the profile. Each wrapper call sets COM up and takes
 * it down itself, so nothing is kept between calls.
 */
#include "agent/core/firewall.h"

#include <cstring>

#include "agent/core/shortpath.h"
#include "platform/base/module.h"
#include "platform/com/comref.h"

namespace {

// COM on the calling thread for the length of one wrapper. A thread that already runs COM in
// another model keeps it: the wrapper goes on, but must not take that initialisation away.
class ComScope {
 public:
  explicit ComScope(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    // S_FALSE, for a thread already initialised in the same model, is a success too and needs its
    // own CoUninitialize. RPC_E_CHANGED_MODE is a failure code, so nothing is undone for it.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // A copy would call CoUninitialize twice for one initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

constexpr DWORD kOlderModel = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;
constexpr DWORD kRuleModel = COINIT_APARTMENTTHREADED;

// Runs `operation` on the current profile with the wrapper's own COM set-up; the result of the
// set-up or of obtaining the profile when either fails.
template <class Operation>
HRESULT OnCurrentProfile(Operation operation) {
  // Declared first so that it is destroyed last: the profile has to be released while COM is still
  // up.
  const ComScope com(kOlderModel);
  if (!com.usable()) return com.result();
  INetFwProfile* profile = nullptr;
  HRESULT hr = WindowsFirewallInitialize(&profile);
  if (SUCCEEDED(hr)) hr = operation(profile);
  // Reached on failure as well: WindowsFirewallInitialize nulls the pointer before its first COM
  // call, and the cleanup accepts null.
  WindowsFirewallCleanup(profile);
  return hr;
}

// Runs `operation` on the rule collection of the firewall policy with the wrapper's own COM set-up;
// false when the set-up or the collection fails.
template <class Operation>
bool OnRules(Operation operation) {
  const ComScope com(kRuleModel);
  if (!com.usable()) return false;
  // Both references come after `com`, so they are destroyed before COM is closed.
  ComRef<INetFwPolicy2> policy;
  ComRef<INetFwRules> rules;
  if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.vout())) ||
      FAILED(policy->get_Rules(rules.out()))) {
    return false;
  }
  return operation(rules.get());
}

// A rule holds one protocol, so the caller adds one rule for each. No ports are set, which leaves
// the rule open to every port of that protocol. The firewall sees nothing before the final Add.
HRESULT AddInboundRule(INetFwRules* rules, BSTR name, BSTR path, LONG protocol) {
  ComRef<INetFwRule> rule;
  HRESULT hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, rule.vout());
  if (FAILED(hr)) return hr;
  // The property results are not examined: the collection refuses a rule that came out incomplete.
  rule->put_Name(name);
  rule->put_ApplicationName(path);
  rule->put_Protocol(protocol);
  rule->put_Direction(NET_FW_RULE_DIR_IN);
  rule->put_Profiles(NET_FW_PROFILE2_ALL);
  rule->put_Action(NET_FW_ACTION_ALLOW);
  rule->put_Enabled(VARIANT_TRUE);
  return rules->Add(rule.get());
}

}  // namespace

// COM must already be running on the calling thread. The manager and the policy are only steps
// towards the profile; the profile's reference passes to the caller.
HRESULT WindowsFirewallInitialize(INetFwProfile** profile) {
  if (profile == nullptr) return E_POINTER;
  *profile = nullptr;
  ComRef<INetFwMgr> manager;
  HRESULT hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, manager.vout());
  if (FAILED(hr)) return hr;
  ComRef<INetFwPolicy> policy;
  hr = manager->get_LocalPolicy(policy.out());
  if (FAILED(hr)) return hr;
  return policy->get_CurrentProfile(profile);
}

void WindowsFirewallCleanup(INetFwProfile* profile) {
  if (profile != nullptr) profile->Release();
}

// Fills in a new entry first and adds it last, so a failure on the way leaves the profile's list
// as it was. The HRESULT of the first failing step is returned.
HRESULT WindowsFirewallAddApp(INetFwProfile* profile, const wchar_t* path, const wchar_t* name) {
  if (profile == nullptr || path == nullptr || name == nullptr) return E_POINTER;
  ComRef<INetFwAuthorizedApplications> apps;
  HRESULT hr = profile->get_AuthorizedApplications(apps.out());
  if (FAILED(hr)) return hr;
  ComRef<INetFwAuthorizedApplication> app;
  hr = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                        IID_INetFwAuthorizedApplication, app.vout());
  if (FAILED(hr)) return hr;
  const ComString image(path);
  if (static_cast<BSTR>(image) == nullptr) return E_OUTOFMEMORY;
  if (FAILED(hr = app->put_ProcessImageFileName(image))) return hr;
  const ComString label(name);
  if (!label.ok()) return E_OUTOFMEMORY;
  if (FAILED(hr = app->put_Name(label))) return hr;
  return apps->Add(app.get());
}

// The null checks sit in WindowsFirewallAddApp, so a null argument is noticed only after the COM
// set-up and comes back as false.
bool AddAppToWindowsFirewall(const wchar_t* path, const wchar_t* name) {
  return SUCCEEDED(
      OnCurrentProfile([&](INetFwProfile* profile) { return WindowsFirewallAddApp(profile, path, name); }));
}

// The entry is found by its image path alone; the name given when adding plays no part. The
// HRESULT may also come from the COM set-up or from fetching the profile.
HRESULT RemoveAppFromWindowsFirewall(const wchar_t* path) {
  return OnCurrentProfile([&](INetFwProfile* profile) {
    if (path == nullptr) return E_POINTER;
    ComRef<INetFwAuthorizedApplications> apps;
    const HRESULT hr = profile->get_AuthorizedApplications(apps.out());
    if (FAILED(hr)) return hr;
    const ComString image(path);
    if (static_cast<BSTR>(image) == nullptr) return E_OUTOFMEMORY;
    return apps->Remove(image);
  });
}

// The port is passed on without a range check here; a value put_Port refuses ends the call before
// anything is added.
HRESULT WindowsFirewallAddPort(INetFwProfile* profile, LONG port, NET_FW_IP_PROTOCOL protocol, const wchar_t* name) {
  if (profile == nullptr || name == nullptr) return E_POINTER;
  ComRef<INetFwOpenPorts> ports;
  HRESULT hr = profile->get_GloballyOpenPorts(ports.out());
  if (FAILED(hr)) return hr;
  ComRef<INetFwOpenPort> open;
  hr = CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort, open.vout());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = open->put_Port(port))) return hr;
  if (FAILED(hr = open->put_Protocol(protocol))) return hr;
  const ComString label(name);
  if (!label.ok()) return E_OUTOFMEMORY;
  if (FAILED(hr = open->put_Name(label))) return hr;
  return ports->Add(open.get());
}

// An open port is identified by number and protocol together, so removal must pass the protocol
// used when adding.
HRESULT WindowsFirewallRemovePort(INetFwProfile* profile, LONG port, NET_FW_IP_PROTOCOL protocol) {
  if (profile == nullptr) return E_POINTER;
  ComRef<INetFwOpenPorts> ports;
  const HRESULT hr = profile->get_GloballyOpenPorts(ports.out());
  if (FAILED(hr)) return hr;
  return ports->Remove(port, protocol);
}

// The name comes first here but last in WindowsFirewallAddPort.
bool AddPortToWindowsFirewall(const wchar_t* name, LONG port) {
  return SUCCEEDED(OnCurrentProfile(
      [&](INetFwProfile* profile) { return WindowsFirewallAddPort(profile, port, NET_FW_IP_PROTOCOL_TCP, name); }));
}

bool RemovePortFromWindowsFirewall(LONG port) {
  return SUCCEEDED(OnCurrentProfile(
      [&](INetFwProfile* profile) { return WindowsFirewallRemovePort(profile, port, NET_FW_IP_PROTOCOL_TCP); }));
}

bool AddAppToVistaFirewall(const wchar_t* path, const wchar_t* name) {
  if (path == nullptr || name == nullptr) return false;
  return OnRules([&](INetFwRules* rules) {
    const ComString ruleName(name);
    const ComString image(path);
    // The order decides what a partial failure leaves: if UDP fails, TCP is not tried and no rule
    // was added.
    if (FAILED(AddInboundRule(rules, ruleName, image, NET_FW_IP_PROTOCOL_UDP))) return false;
    return SUCCEEDED(AddInboundRule(rules, ruleName, image, NET_FW_IP_PROTOCOL_TCP));
  });
}

bool RemoveAppFromVistaFirewall(const wchar_t* name) {
  if (name == nullptr) return false;
  return OnRules([&](INetFwRules* rules) {
    const ComString ruleName(name);
    // One call for each of the two rules the add made; a missing rule is no failure.
    rules->Remove(ruleName);
    rules->Remove(ruleName);
    return true;
  });
}

bool GetModuleShortFolderPath(char* buffer) {
  if (buffer == nullptr) return false;
  char program[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, program, MAX_PATH);
  // On truncation GetModuleFileNameA returns the full buffer size, so n equal to MAX_PATH means a
  // cut path.
  if (n == 0 || n >= MAX_PATH) return false;
  char* slash = std::strrchr(program, '\\');
  if (slash == nullptr) return false;
  // Cuts after the last backslash and keeps it: "C:\Dir\app.exe" becomes "C:\Dir\". The write
  // stays inside the array, since slash[1] is at most the terminator.
  slash[1] = '\0';
  return ShortOrLongPathA(program, buffer, MAX_PATH);
}
