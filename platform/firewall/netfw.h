// The firewall's COM interfaces, reduced to what the agent uses: the older interface (manager,
// local policy, current profile, its authorized applications and globally open ports) and the
// rule-based one (policy and its rule collection). Every object reads and writes the firewall's
// rule store in the system root (platform/firewall/rulestore.h) at the moment of the call, so a
// change made by one process is seen at once by every other process of that root.
//
// Objects made with CoCreateInstance (an application, a port, a rule) are loose until they are added
// to a collection; Add stores a copy, and Item hands out a copy of what is stored.
#pragma once

#include "platform/firewall/com.h"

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
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) while the firewall service is stopped.
inline constexpr CLSID CLSID_NetFwMgr = {0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
inline constexpr CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
inline constexpr CLSID CLSID_NetFwOpenPort = {0x0CA545C6, 0x37AD, 0x4A6C, {0xBF, 0x92, 0x9F, 0x76, 0x10, 0x06, 0x7E, 0xF5}};
inline constexpr CLSID CLSID_NetFwPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline constexpr CLSID CLSID_NetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

// The interface identifiers of this layer (its own numbering: one family, the last byte counts).
inline constexpr IID IID_INetFwMgr = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_INetFwAuthorizedApplication = {
    0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr IID IID_INetFwOpenPort = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr IID IID_INetFwPolicy2 = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr IID IID_INetFwRule = {0x6E6D6670, 0x6C61, 0x4677, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
