// The firewall's COM objects over the rule store, and the registration of its classes.
#include <new>
#include <string>

#include "platform/com/object.h"
#include "platform/firewall/netfw.h"
#include "platform/firewall/rulestore.h"

extern "C" {
// The extern declarations in netfw.h give these constants external linkage. A const at namespace
// scope is otherwise private to its file, so without that header other files could not link to
// them.
const CLSID CLSID_NetFwMgr = {0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
const CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
const CLSID CLSID_NetFwOpenPort = {0x0CA545C6, 0x37AD, 0x4A6C, {0xBF, 0x92, 0x9F, 0x76, 0x10, 0x06, 0x7E, 0xF5}};
const CLSID CLSID_NetFwPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
const CLSID CLSID_NetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

const IID IID_INetFwMgr = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_INetFwAuthorizedApplication = {
    0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
const IID IID_INetFwOpenPort = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
const IID IID_INetFwPolicy2 = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
const IID IID_INetFwRule = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
const IID IID_INetFwAuthorizedApplications = {
    0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};
const IID IID_INetFwOpenPorts = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}};
const IID IID_INetFwProfile = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}};
const IID IID_INetFwPolicy = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}};
const IID IID_INetFwRules = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}};
}  // extern "C"

COM_INTERFACE_ID(INetFwMgr, IID_INetFwMgr)
COM_INTERFACE_ID(INetFwAuthorizedApplication, IID_INetFwAuthorizedApplication)
COM_INTERFACE_ID(INetFwOpenPort, IID_INetFwOpenPort)
COM_INTERFACE_ID(INetFwPolicy2, IID_INetFwPolicy2)
COM_INTERFACE_ID(INetFwRule, IID_INetFwRule)
COM_INTERFACE_ID(INetFwAuthorizedApplications, IID_INetFwAuthorizedApplications)
COM_INTERFACE_ID(INetFwOpenPorts, IID_INetFwOpenPorts)
COM_INTERFACE_ID(INetFwProfile, IID_INetFwProfile)
COM_INTERFACE_ID(INetFwPolicy, IID_INetFwPolicy)
COM_INTERFACE_ID(INetFwRules, IID_INetFwRules)

namespace {

namespace fw = plat::firewall;
using plat::com::Object;

// Hands a new object out through an interface pointer; E_OUTOFMEMORY when it cannot be made.
template <class Impl, class Interface, class... Args>
HRESULT HandOut(Interface** out, Args&&... args) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) Impl(std::forward<Args>(args)...);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Gives the caller its own copy of the text, which it frees with SysFreeString. The length is
// passed along, so a zero character inside the text does not cut it short.
HRESULT CopyOut(const std::wstring& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // An empty text still yields an allocated string of length 0, because data() is not null; a null
  // result therefore means that memory ran out.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Null and an empty string both come out as empty text. Callers for which the two differ have to
// test for null first.
std::wstring Text(BSTR text) { return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// T is deduced from both arguments and must come out the same, which is why callers cast a size to
// LONG or a stored number to its enum before the call.
template <class T>
HRESULT Get(const T& value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// Reads a text property of an object that may come from anywhere.
template <class Interface>
HRESULT ReadText(Interface* object, HRESULT (Interface::*getter)(BSTR*), std::wstring& text) {
  BSTR value = nullptr;
  const HRESULT hr = (object->*getter)(&value);
  if (FAILED(hr)) return hr;
  text = Text(value);
  // The getter handed over ownership of the string, so it is freed here, after Text has copied it.
  SysFreeString(value);
  return S_OK;
}

// Turns a store result into an HRESULT: ERROR_SUCCESS (0) becomes S_OK, and ERROR_FILE_NOT_FOUND
// (2) becomes 0x80070002.
HRESULT FromStore(DWORD error) { return HRESULT_FROM_WIN32(error); }

// A text property; `nullClears` for the properties that a null text empties.
HRESULT PutText(BSTR value, std::wstring& field, bool nullClears = false) {
  // A refused null leaves the field as it was. An empty string that is not null passes, and the
  // Add methods that need a text reject it later.
  if (value == nullptr && !nullClears) return E_INVALIDARG;
  field = Text(value);
  return S_OK;
}

HRESULT GetFlag(bool flag, VARIANT_BOOL* out) { return Get(flag ? VARIANT_TRUE : VARIANT_FALSE, out); }

// Any value but 0 counts as true, so a caller that passes 1 instead of VARIANT_TRUE (-1) also sets
// the flag; GetFlag then reports -1.
HRESULT PutFlag(VARIANT_BOOL value, bool& flag) {
  flag = value != VARIANT_FALSE;
  return S_OK;
}

// Hands out a copy of a stored entry, or the store's error.
template <class Impl, class Interface, class Entry>
HRESULT HandOutFound(Interface** out, DWORD found, Entry&& entry) {
  // The output is not touched on this path, so the Item methods set it to null before they search.
  if (found != ERROR_SUCCESS) return FromStore(found);
  return HandOut<Impl>(out, std::forward<Entry>(entry));
}

// ---- the older interface ----

class AuthorizedApplication final : public Object<INetFwAuthorizedApplication> {
 public:
  AuthorizedApplication() = default;
  explicit AuthorizedApplication(fw::AppEntry entry) : entry_(std::move(entry)) {}
  HRESULT get_Name(BSTR* name) override { return CopyOut(entry_.name, name); }
  HRESULT put_Name(BSTR name) override { return PutText(name, entry_.name); }
  HRESULT get_ProcessImageFileName(BSTR* path) override { return CopyOut(entry_.path, path); }
  // Changes this object's own entry alone. The store learns of it when the object is passed to
  // Add, also when the object came from Item.
  HRESULT put_ProcessImageFileName(BSTR path) override { return PutText(path, entry_.path); }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override { return GetFlag(entry_.enabled, enabled); }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override { return PutFlag(enabled, entry_.enabled); }

 private:
  fw::AppEntry entry_;
};

// A view without state of its own: each call goes to the store again, so two of these objects show
// the same applications and either may be released first.
class AuthorizedApplications final : public Object<INetFwAuthorizedApplications> {
 public:
  HRESULT get_Count(LONG* count) override { return Get(static_cast<LONG>(fw::ListApps().size()), count); }
  HRESULT Add(INetFwAuthorizedApplication* app) override {
    if (app == nullptr) return E_POINTER;
    fw::AppEntry entry;
    VARIANT_BOOL enabled = VARIANT_TRUE;
    // The properties are read through the interface, not from AuthorizedApplication's entry,
    // because the caller may pass another implementation. The first getter that fails ends the
    // chain and its code is returned.
    HRESULT hr = ReadText(app, &INetFwAuthorizedApplication::get_ProcessImageFileName, entry.path);
    if (SUCCEEDED(hr)) hr = ReadText(app, &INetFwAuthorizedApplication::get_Name, entry.name);
    if (SUCCEEDED(hr)) hr = app->get_Enabled(&enabled);
    if (FAILED(hr)) return hr;
    // A new object starts without these texts and the setters accept empty ones, so completeness
    // is checked here, before anything is written.
    if (entry.path.empty() || entry.name.empty()) return E_INVALIDARG;
    entry.enabled = enabled != VARIANT_FALSE;
    return FromStore(fw::AddApp(entry));
  }
  HRESULT Remove(BSTR imageFileName) override {
    if (imageFileName == nullptr) return E_INVALIDARG;
    return FromStore(fw::RemoveApp(Text(imageFileName)));
  }
  HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication** app) override {
    // The pointer is checked and cleared before the other argument, so a later failure leaves null
    // in it and not an old value.
    if (app == nullptr) return E_POINTER;
    *app = nullptr;
    if (imageFileName == nullptr) return E_INVALIDARG;
    fw::AppEntry entry;
    const DWORD found = fw::FindApp(Text(imageFileName), entry);
    return HandOutFound<AuthorizedApplication>(app, found, std::move(entry));
  }
};

bool IsPortProtocol(LONG protocol) { return protocol == NET_FW_IP_PROTOCOL_TCP || protocol == NET_FW_IP_PROTOCOL_UDP; }

class OpenPort final : public Object<INetFwOpenPort> {
 public:
  OpenPort() = default;
  explicit OpenPort(fw::PortEntry entry) : entry_(std::move(entry)) {}
  HRESULT get_Name(BSTR* name) override { return CopyOut(entry_.name, name); }
  HRESULT put_Name(BSTR name) override { return PutText(name, entry_.name); }
  HRESULT get_Port(LONG* port) override { return Get(entry_.port, port); }
  HRESULT put_Port(LONG port) override {
    if (port < 1 || port > 65535) return E_INVALIDARG;
    entry_.port = port;
    return S_OK;
  }
  HRESULT get_Protocol(NET_FW_IP_PROTOCOL* protocol) override {
    return Get(static_cast<NET_FW_IP_PROTOCOL>(entry_.protocol), protocol);
  }
  HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) override {
    if (!IsPortProtocol(protocol)) return E_INVALIDARG;
    entry_.protocol = protocol;
    return S_OK;
  }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override { return GetFlag(entry_.enabled, enabled); }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override { return PutFlag(enabled, entry_.enabled); }

 private:
  fw::PortEntry entry_;
};

class OpenPorts final : public Object<INetFwOpenPorts> {
 public:
  HRESULT get_Count(LONG* count) override { return Get(static_cast<LONG>(fw::ListPorts().size()), count); }
  HRESULT Add(INetFwOpenPort* port) override {
    if (port == nullptr) return E_POINTER;
    fw::PortEntry entry;
    // A separate variable is needed because get_Protocol writes an enum while the entry holds a
    // LONG; the port has the same type on both sides and is read straight into the entry.
    NET_FW_IP_PROTOCOL protocol = NET_FW_IP_PROTOCOL_TCP;
    VARIANT_BOOL enabled = VARIANT_TRUE;
    HRESULT hr = ReadText(port, &INetFwOpenPort::get_Name, entry.name);
    if (SUCCEEDED(hr)) hr = port->get_Port(&entry.port);
    if (SUCCEEDED(hr)) hr = port->get_Protocol(&protocol);
    if (SUCCEEDED(hr)) hr = port->get_Enabled(&enabled);
    if (FAILED(hr)) return hr;
    // The limits of the setters are checked again: a new object may have no port yet, and another
    // implementation of the interface need not enforce them.
    if (entry.name.empty() || entry.port < 1 || entry.port > 65535 || !IsPortProtocol(protocol)) return E_INVALIDARG;
    entry.protocol = protocol;
    entry.enabled = enabled != VARIANT_FALSE;
    return FromStore(fw::AddPort(entry));
  }
  HRESULT Remove(LONG port, NET_FW_IP_PROTOCOL protocol) override { return FromStore(fw::RemovePort(port, protocol)); }
  HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) override {
    if (openPort == nullptr) return E_POINTER;
    *openPort = nullptr;
    fw::PortEntry entry;
    const DWORD found = fw::FindPort(port, protocol, entry);
    return HandOutFound<OpenPort>(openPort, found, std::move(entry));
  }
};

// Profile, Policy and Manager are stateless steps on the way to the collections. They hand out a
// new object per call and keep no pointer to it or to their parent, so a caller can release the
// manager and go on using a collection.
class Profile final : public Object<INetFwProfile> {
 public:
  HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) override {
    return HandOut<AuthorizedApplications>(apps);
  }
  HRESULT get_GloballyOpenPorts(INetFwOpenPorts** ports) override { return HandOut<OpenPorts>(ports); }
};

class Policy final : public Object<INetFwPolicy> {
 public:
  HRESULT get_CurrentProfile(INetFwProfile** profile) override { return HandOut<Profile>(profile); }
};

class Manager final : public Object<INetFwMgr> {
 public:
  HRESULT get_LocalPolicy(INetFwPolicy** policy) override { return HandOut<Policy>(policy); }
};

// ---- the rule-based interface ----

class Rule final : public Object<INetFwRule> {
 public:
  Rule() = default;
  explicit Rule(fw::RuleEntry entry) : entry_(std::move(entry)) {}
  HRESULT get_Name(BSTR* name) override { return CopyOut(entry_.name, name); }
  // A null text clears a property of a rule.
  HRESULT put_Name(BSTR name) override { return PutText(name, entry_.name, true); }
  HRESULT get_ApplicationName(BSTR* path) override { return CopyOut(entry_.application, path); }
  HRESULT put_ApplicationName(BSTR path) override { return PutText(path, entry_.application, true); }
  HRESULT get_Protocol(LONG* protocol) override { return Get(entry_.protocol, protocol); }
  HRESULT put_Protocol(LONG protocol) override {
    // The upper end is NET_FW_IP_PROTOCOL_ANY, 256, one above the largest 8-bit protocol number.
    if (protocol < 0 || protocol > 256) return E_INVALIDARG;
    entry_.protocol = protocol;
    return S_OK;
  }
  HRESULT get_Direction(NET_FW_RULE_DIRECTION* direction) override {
    return Get(static_cast<NET_FW_RULE_DIRECTION>(entry_.direction), direction);
  }
  HRESULT put_Direction(NET_FW_RULE_DIRECTION direction) override {
    if (direction != NET_FW_RULE_DIR_IN && direction != NET_FW_RULE_DIR_OUT) return E_INVALIDARG;
    entry_.direction = direction;
    return S_OK;
  }
  HRESULT get_Profiles(LONG* profiles) override { return Get(entry_.profiles, profiles); }
  HRESULT put_Profiles(LONG profiles) override {
    entry_.profiles = profiles;
    return S_OK;
  }
  HRESULT get_Action(NET_FW_ACTION* action) override { return Get(static_cast<NET_FW_ACTION>(entry_.action), action); }
  HRESULT put_Action(NET_FW_ACTION action) override {
    if (action != NET_FW_ACTION_ALLOW && action != NET_FW_ACTION_BLOCK) return E_INVALIDARG;
    entry_.action = action;
    return S_OK;
  }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override { return GetFlag(entry_.enabled, enabled); }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override { return PutFlag(enabled, entry_.enabled); }

 private:
  fw::RuleEntry entry_;
};

class Rules final : public Object<INetFwRules> {
 public:
  HRESULT get_Count(LONG* count) override { return Get(static_cast<LONG>(fw::ListRules().size()), count); }
  HRESULT Add(INetFwRule* rule) override {
    if (rule == nullptr) return E_POINTER;
    fw::RuleEntry entry;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    HRESULT hr = ReadText(rule, &INetFwRule::get_Name, entry.name);
    if (SUCCEEDED(hr)) hr = ReadText(rule, &INetFwRule::get_ApplicationName, entry.application);
    if (SUCCEEDED(hr)) hr = rule->get_Protocol(&entry.protocol);
    if (SUCCEEDED(hr)) hr = rule->get_Direction(&direction);
    if (SUCCEEDED(hr)) hr = rule->get_Profiles(&entry.profiles);
    if (SUCCEEDED(hr)) hr = rule->get_Action(&action);
    if (SUCCEEDED(hr)) hr = rule->get_Enabled(&enabled);
    if (FAILED(hr)) return hr;
    if (entry.name.empty()) return E_INVALIDARG;
    entry.direction = direction;
    entry.action = action;
    entry.enabled = enabled != VARIANT_FALSE;
    // Stores a new entry each time, so adding the same object twice leaves two rules and the count
    // rises by two.
    return FromStore(fw::AddRule(entry));
  }
  HRESULT Remove(BSTR name) override {
    const DWORD err = fw::RemoveFirstRule(Text(name));
    // Turns a missing rule into success, unlike the Remove methods for applications and ports,
    // which report it.
    return err == ERROR_FILE_NOT_FOUND ? S_OK : FromStore(err);
  }
  HRESULT Item(BSTR name, INetFwRule** rule) override {
    if (rule == nullptr) return E_POINTER;
    *rule = nullptr;
    fw::RuleEntry entry;
    const DWORD found = fw::FindFirstRule(Text(name), entry);
    return HandOutFound<Rule>(rule, found, std::move(entry));
  }
};

class Policy2 final : public Object<INetFwPolicy2> {
 public:
  HRESULT get_Rules(INetFwRules** rules) override { return HandOut<Rules>(rules); }
};

// The factory of a class; the manager and the policy need a running firewall service.
template <class Impl, bool kNeedsService>
class Factory final : public plat::com::StaticClassFactory {
 public:
  // Creates the object first and asks about the service afterwards, so a failed creation, such as
  // one for an interface the class lacks, is reported even while the service is stopped. The
  // service matters at this moment alone: the methods of an object made earlier do not ask again.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    const HRESULT hr = plat::com::CreateObject<Impl>(iid, object);
    if (FAILED(hr) || !kNeedsService || fw::ServiceRunning()) return hr;
    // The object already exists and the caller will not get it, so it is released before the error
    // is returned or it would leak. The cast from void* is valid because the interfaces here
    // derive from IUnknown alone, which puts that base at the pointer's own address.
    static_cast<IUnknown*>(*object)->Release();
    *object = nullptr;
    return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
  }
};

// The factories stand before the registrations that point to them: objects of one file are
// constructed in order and destroyed in reverse, so a registration does not outlive its factory.
Factory<Manager, true> managerFactory;
Factory<AuthorizedApplication, false> applicationFactory;
Factory<OpenPort, false> portFactory;
Factory<Policy2, true> policyFactory;
Factory<Rule, false> ruleFactory;

// Nothing refers to the array by name; its elements do their work by existing. A new class needs
// an identifier, a factory and a line here before CoCreateInstance can find it.
const plat::com::ClassRegistration classes[] = {
    {CLSID_NetFwMgr, &managerFactory},   {CLSID_NetFwAuthorizedApplication, &applicationFactory},
    {CLSID_NetFwOpenPort, &portFactory}, {CLSID_NetFwPolicy2, &policyFactory},
    {CLSID_NetFwRule, &ruleFactory},
};

}  // namespace
