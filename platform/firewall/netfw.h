// The firewall's COM interfaces, reduced to what the agent uses: the older interface (manager,
// local policy, current profile, its authorized applications and globally open ports) and the
// rule-based one (policy and its rule collection). Every object reads and writes the firewall's
// rule store in the system root (platform/firewall/rulestore.h) at the moment of the call, so a
// change made by one process is seen at once by every other process of that root.
//
// Objects made with CoCreateInstance (an application, a port, a rule) are loose until they are added
// to a collection; Add stores a copy, and Item hands out a copy of what is stored. The classes are
// registered with the COM layer's class registry while this library is loaded.
#pragma once

#include "platform/com/com.h"

enum NET_FW_IP_PROTOCOL { NET_FW_IP_PROTOCOL_TCP = 6, NET_FW_IP_PROTOCOL_UDP = 17, NET_FW_IP_PROTOCOL_ANY = 256 };
enum NET_FW_RULE_DIRECTION { NET_FW_RULE_DIR_IN = 1, NET_FW_RULE_DIR_OUT = 2 };
enum NET_FW_ACTION { NET_FW_ACTION_BLOCK = 0, NET_FW_ACTION_ALLOW = 1 };
enum NET_FW_PROFILE_TYPE2 {
  NET_FW_PROFILE2_DOMAIN = 0x1,
  NET_FW_PROFILE2_PRIVATE = 0x2,
  NET_FW_PROFILE2_PUBLIC = 0x4,
  NET_FW_PROFILE2_ALL = 0x7FFFFFFF
};

// An authorized application of the older interface: a program allowed to accept connections. New
// objects are enabled.
struct INetFwAuthorizedApplication : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_ProcessImageFileName(BSTR* path) = 0;
  virtual HRESULT put_ProcessImageFileName(BSTR path) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

// Applications are keyed by their image path (ignoring case): adding a path again replaces it.
struct INetFwAuthorizedApplications : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  // E_INVALIDARG when the application has no path or no name.
  virtual HRESULT Add(INetFwAuthorizedApplication* app) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when no application has that path.
  virtual HRESULT Remove(BSTR imageFileName) = 0;
  virtual HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication** app) = 0;
};

// A globally open port of the older interface. New objects are TCP and enabled.
struct INetFwOpenPort : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Port(LONG* port) = 0;
  virtual HRESULT put_Port(LONG port) = 0;  // E_INVALIDARG outside 1 to 65535
  virtual HRESULT get_Protocol(NET_FW_IP_PROTOCOL* protocol) = 0;
  virtual HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) = 0;  // TCP or UDP
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

// Ports are keyed by number and protocol: adding a pair again replaces it.
struct INetFwOpenPorts : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Add(INetFwOpenPort* port) = 0;  // E_INVALIDARG without a port number or a name
  virtual HRESULT Remove(LONG port, NET_FW_IP_PROTOCOL protocol) = 0;
  virtual HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) = 0;
};

struct INetFwProfile : IUnknown {
  virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) = 0;
  virtual HRESULT get_GloballyOpenPorts(INetFwOpenPorts** ports) = 0;
};

struct INetFwPolicy : IUnknown {
  virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;
};

struct INetFwMgr : IUnknown {
  virtual HRESULT get_LocalPolicy(INetFwPolicy** policy) = 0;
};

// A rule of the rule-based interface. New objects: no name or application, any protocol, inbound,
// all profiles, allow, disabled.
struct INetFwRule : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_ApplicationName(BSTR* path) = 0;
  virtual HRESULT put_ApplicationName(BSTR path) = 0;
  virtual HRESULT get_Protocol(LONG* protocol) = 0;
  virtual HRESULT put_Protocol(LONG protocol) = 0;  // 0 to 256
  virtual HRESULT get_Direction(NET_FW_RULE_DIRECTION* direction) = 0;
  virtual HRESULT put_Direction(NET_FW_RULE_DIRECTION direction) = 0;
  virtual HRESULT get_Profiles(LONG* profiles) = 0;
  virtual HRESULT put_Profiles(LONG profiles) = 0;
  virtual HRESULT get_Action(NET_FW_ACTION* action) = 0;
  virtual HRESULT put_Action(NET_FW_ACTION action) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
};

// Rules are not keyed: several rules may share a name. Remove takes away the first rule of that
// name (ignoring case) and succeeds also when there is none; Item finds the first one.
struct INetFwRules : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Add(INetFwRule* rule) = 0;  // E_INVALIDARG for a rule without a name
  virtual HRESULT Remove(BSTR name) = 0;
  virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;
};

struct INetFwPolicy2 : IUnknown {
  virtual HRESULT get_Rules(INetFwRules** rules) = 0;
};

// The classes. The creation of the manager and of the policy fails with
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) while the firewall service is stopped. The
// identifiers are data of this library, so that a program that names a class also loads the
// library that registers it.
extern "C" {
extern const CLSID CLSID_NetFwMgr;
extern const CLSID CLSID_NetFwAuthorizedApplication;
extern const CLSID CLSID_NetFwOpenPort;
extern const CLSID CLSID_NetFwPolicy2;
extern const CLSID CLSID_NetFwRule;

// The interface identifiers of this layer (its own numbering: one family, the last byte counts).
extern const IID IID_INetFwMgr;
extern const IID IID_INetFwAuthorizedApplication;
extern const IID IID_INetFwOpenPort;
extern const IID IID_INetFwPolicy2;
extern const IID IID_INetFwRule;
extern const IID IID_INetFwAuthorizedApplications;
extern const IID IID_INetFwOpenPorts;
extern const IID IID_INetFwProfile;
extern const IID IID_INetFwPolicy;
extern const IID IID_INetFwRules;
}  // extern "C"
