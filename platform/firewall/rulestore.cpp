/*
 * Keeps the firewall's applications, open ports, rules and stopped mark in the registry under one
 * key of HKEY_LOCAL_MACHINE, so that processes share them. An entry is one multi-string value of
 * field=value lines: the Add functions pass fields to WriteEntry, while the Find and List
 * functions go through ReadAll and convert the parsed fields back into structs. Nothing is cached
 * and no lock spans two calls, so a listing may be out of date when it is used. Applications and
 * ports are named by their own key, so adding one again overwrites it; rules get generated names,
 * so equal ones can stand side by side.
 */
#include "platform/firewall/rulestore.h"

#include <atomic>
#include <cwchar>
#include <map>
#include <random>
#include <utility>

#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace plat::firewall {
namespace {

constexpr const wchar_t* kFirewallKey = L"SYSTEM\\SimulatedMachine\\Firewall";
constexpr const wchar_t* kApps = L"AuthorizedApplications";
constexpr const wchar_t* kPorts = L"GloballyOpenPorts";
constexpr const wchar_t* kRules = L"Rules";
// Unlike the three names above, this is a value in the firewall key itself, which is why
// ServiceRunning opens the store with a null part.
constexpr const wchar_t* kServiceStopped = L"ServiceStopped";

using Fields = std::map<std::wstring, std::wstring>;

std::wstring KeyPath(const wchar_t* sub) {
  std::wstring path = kFirewallKey;
  if (sub != nullptr) path.append(L"\\").append(sub);
  return path;
}

// Opens a part of the store; a writer creates it on first use, a reader finds nothing there.
DWORD OpenPart(const wchar_t* sub, bool write, RegKey& key) {
  const std::wstring path = KeyPath(sub);
  if (write) {
    return static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.out(), nullptr));
  }
  // A reader asks for query access alone, so reading works without write rights.
  return static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.out()));
}

// Writes an entry as one multi-string, in the map's sorted order. Name "Web" and Enabled "1" give
// Enabled=1, Name=Web and a closing zero: 10 + 9 + 1 = 20 characters, or 40 bytes. A value of the
// same name is replaced.
DWORD WriteEntry(const wchar_t* sub, const std::wstring& valueName, const Fields& fields) {
  RegKey key;
  DWORD err = OpenPart(sub, true, key);
  if (err != ERROR_SUCCESS) return err;
  std::wstring data;
  for (const auto& [field, value] : fields) {
    data.append(field).append(L"=").append(value);
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  return static_cast<DWORD>(RegSetValueExW(key.get(), valueName.c_str(), 0, REG_MULTI_SZ,
                                           reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size() * sizeof(WCHAR))));
}

Fields ParseFields(const std::wstring& data) {
  Fields fields;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find(L'\0', start);
    if (end == std::wstring::npos) end = data.size();
    const std::wstring line = data.substr(start, end - start);
    const size_t eq = line.find(L'=');
    // The first equals sign splits the line, so Name=a=b gives the value a=b. A line without one,
    // such as the empty line that ends the list, is skipped.
    if (eq != std::wstring::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

struct Entry {
  std::wstring valueName;
  Fields fields;
};

// Every entry of a part, in the order the store keeps them (first written first).
std::vector<Entry> ReadAll(const wchar_t* sub) {
  std::vector<Entry> entries;
  RegKey key;
  if (OpenPart(sub, false, key) != ERROR_SUCCESS) return entries;
  DWORD maxName = 0;
  DWORD maxData = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return entries;
  }
  std::wstring name(maxName + 1, L'\0');
  std::wstring data(maxData / sizeof(WCHAR) + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    // Both sizes are set again on each pass, because the call overwrites them with the lengths of
    // the entry it read.
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(WCHAR));
    DWORD type = 0;
    const LSTATUS err = RegEnumValueW(key.get(), index, name.data(), &nameChars, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &dataBytes);
    if (err == ERROR_MORE_DATA) {
      // Another process wrote a longer entry meanwhile: make room and read this index again.
      name.resize(name.size() * 2 + 64);
      data.resize(data.size() * 2 + 64);
      // Cancels the loop's increment. At index 0 the unsigned value wraps around and the increment
      // brings it back to 0.
      --index;
      continue;
    }
    if (err != ERROR_SUCCESS) break;
    if (type != REG_MULTI_SZ) continue;
    // The buffers can still hold the end of a longer earlier entry, so both are cut to the lengths
    // returned.
    entries.push_back({name.substr(0, nameChars), ParseFields(data.substr(0, dataBytes / sizeof(WCHAR)))});
  }
  return entries;
}

// Opens the key itself, since OpenPart in write mode would create it. A missing key and a missing
// value thus both give ERROR_FILE_NOT_FOUND.
DWORD DeleteEntry(const wchar_t* sub, const std::wstring& valueName) {
  RegKey key;
  const DWORD err = static_cast<DWORD>(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(sub).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.out()));
  if (err != ERROR_SUCCESS) return err;
  return static_cast<DWORD>(RegDeleteValueW(key.get(), valueName.c_str()));
}

std::wstring Text(const Fields& fields, const wchar_t* field) {
  const auto it = fields.find(field);
  return it == fields.end() ? std::wstring() : it->second;
}

LONG Number(const Fields& fields, const wchar_t* field, LONG fallback) {
  const auto it = fields.find(field);
  if (it == fields.end() || it->second.empty()) return fallback;
  return static_cast<LONG>(std::wcstol(it->second.c_str(), nullptr, 10));
}

std::wstring Decimal(LONG value) { return std::to_wstring(value); }

// Port 80 over TCP becomes 80/6. AddPort and RemovePort must build the name alike, or a delete
// would miss its entry.
std::wstring PortKey(LONG port, LONG protocol) { return Decimal(port) + L"/" + Decimal(protocol); }

AppEntry AppFrom(const Entry& e) {
  return AppEntry{e.valueName, Text(e.fields, L"Name"), Number(e.fields, L"Enabled", 1) != 0};
}

PortEntry PortFrom(const Fields& f) {
  return PortEntry{Number(f, L"Port", 0), Number(f, L"Protocol", 6), Text(f, L"Name"), Number(f, L"Enabled", 1) != 0};
}

RuleEntry RuleFrom(const Fields& f) {
  RuleEntry rule;
  rule.name = Text(f, L"Name");
  rule.application = Text(f, L"ApplicationName");
  rule.protocol = Number(f, L"Protocol", rule.protocol);
  rule.direction = Number(f, L"Direction", rule.direction);
  rule.profiles = Number(f, L"Profiles", rule.profiles);
  rule.action = Number(f, L"Action", rule.action);
  // A rule without this field reads as disabled, where an application or a port reads as enabled.
  rule.enabled = Number(f, L"Enabled", 0) != 0;
  return rule;
}

// The first entry of a part that `matches`, converted with `convert`.
template <class Out, class Matches, class Convert>
DWORD FindFirst(const wchar_t* sub, Matches matches, Convert convert, Out& out) {
  // Reads the whole part even when the first entry matches. Without a match the output keeps its
  // value.
  for (const Entry& e : ReadAll(sub)) {
    if (matches(e)) {
      out = convert(e);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// A value name no other rule has, also across processes: the process id, a counter of this
// process and a random part.
std::wstring NewRuleName() {
  static std::atomic<unsigned> counter{0};
  // The generator is not made for use by several threads at once, so each thread has its own.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  wchar_t name[64];
  std::swprintf(name, 64, L"%08X-%08X-%016llX", GetCurrentProcessId(), counter.fetch_add(1),
                static_cast<unsigned long long>(random()));
  return name;
}

}  // namespace

// The service runs unless it is marked as stopped: a missing key, a missing value or one that is
// not a DWORD counts as running.
bool ServiceRunning() {
  RegKey key;
  if (OpenPart(nullptr, false, key) != ERROR_SUCCESS) return true;
  DWORD stopped = 0;
  DWORD bytes = sizeof(stopped);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), kServiceStopped, nullptr, &type, reinterpret_cast<BYTE*>(&stopped), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return true;
  }
  return stopped == 0;
}

DWORD SetServiceRunning(bool running) {
  RegKey key;
  DWORD err = OpenPart(nullptr, true, key);
  if (err != ERROR_SUCCESS) return err;
  const DWORD stopped = running ? 0 : 1;
  return static_cast<DWORD>(RegSetValueExW(key.get(), kServiceStopped, 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&stopped), sizeof(stopped)));
}

DWORD AddApp(const AppEntry& app) {
  // An empty value name would address the key's default value, so it is refused.
  if (app.path.empty()) return ERROR_INVALID_PARAMETER;
  return WriteEntry(kApps, app.path, {{L"Name", app.name}, {L"Enabled", app.enabled ? L"1" : L"0"}});
}

DWORD RemoveApp(const std::wstring& path) { return DeleteEntry(kApps, path); }

DWORD FindApp(const std::wstring& path, AppEntry& app) {
  return FindFirst(
      kApps, [&](const Entry& e) { return EqualsNoCase(e.valueName, path); }, AppFrom, app);
}

std::vector<AppEntry> ListApps() {
  std::vector<AppEntry> apps;
  for (const Entry& e : ReadAll(kApps)) apps.push_back(AppFrom(e));
  return apps;
}

DWORD AddPort(const PortEntry& port) {
  // Port and protocol are stored as fields too, because PortFrom reads the fields and not the
  // value name.
  return WriteEntry(kPorts, PortKey(port.port, port.protocol),
                    {{L"Port", Decimal(port.port)},
                     {L"Protocol", Decimal(port.protocol)},
                     {L"Name", port.name},
                     {L"Enabled", port.enabled ? L"1" : L"0"}});
}

DWORD RemovePort(LONG port, LONG protocol) { return DeleteEntry(kPorts, PortKey(port, protocol)); }

DWORD FindPort(LONG port, LONG protocol, PortEntry& entry) {
  const auto matches = [&](const Entry& e) {
    const PortEntry found = PortFrom(e.fields);
    return found.port == port && found.protocol == protocol;
  };
  return FindFirst(
      kPorts, matches, [](const Entry& e) { return PortFrom(e.fields); }, entry);
}

std::vector<PortEntry> ListPorts() {
  std::vector<PortEntry> ports;
  for (const Entry& e : ReadAll(kPorts)) ports.push_back(PortFrom(e.fields));
  return ports;
}

DWORD AddRule(const RuleEntry& rule) {
  if (rule.name.empty()) return ERROR_INVALID_PARAMETER;
  return WriteEntry(kRules, NewRuleName(),
                    {{L"Name", rule.name},
                     {L"ApplicationName", rule.application},
                     {L"Protocol", Decimal(rule.protocol)},
                     {L"Direction", Decimal(rule.direction)},
                     {L"Profiles", Decimal(rule.profiles)},
                     {L"Action", Decimal(rule.action)},
                     {L"Enabled", rule.enabled ? L"1" : L"0"}});
}

DWORD RemoveFirstRule(const std::wstring& name) {
  // Another process may take the same rule away between the listing and the delete; then the next
  // rule of that name is the first one.
  for (;;) {
    const std::vector<Entry> entries = ReadAll(kRules);
    const Entry* first = nullptr;
    for (const Entry& e : entries) {
      if (EqualsNoCase(Text(e.fields, L"Name"), name)) {
        first = &e;
        break;
      }
    }
    if (first == nullptr) return ERROR_FILE_NOT_FOUND;
    const DWORD err = DeleteEntry(kRules, first->valueName);
    // Other errors, such as denied access, are returned at once, since repeating would not help
    // and could loop without end. After a missing entry the list is read again, and the loop ends
    // when no rule has the name.
    if (err != ERROR_FILE_NOT_FOUND) return err;
  }
}

DWORD FindFirstRule(const std::wstring& name, RuleEntry& rule) {
  return FindFirst(
      kRules, [&](const Entry& e) { return EqualsNoCase(Text(e.fields, L"Name"), name); },
      [](const Entry& e) { return RuleFrom(e.fields); }, rule);
}

std::vector<RuleEntry> ListRules() {
  std::vector<RuleEntry> rules;
  // The rules come in ReadAll's order, the same in which RemoveFirstRule and FindFirstRule look
  // for the first match.
  for (const Entry& e : ReadAll(kRules)) rules.push_back(RuleFrom(e.fields));
  return rules;
}

}  // namespace plat::firewall
