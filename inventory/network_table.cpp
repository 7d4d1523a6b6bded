// The NetworkAdapter and NetworkAdapterAddresses tables: adapters by (name, MAC text), their
// address lists compared kind by kind, changed adapters rewritten whole.
#define INV_SOURCE "hwinvdb.cpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/sqlexec.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

constexpr const char* kFn = "UpdateNetworkAdapterData()";
// isIpListIdentical logs under this name as well, so its lines appear as part of the comparison
// that called it.
constexpr const char* kIpFn = "UpdateIpChangesForNetworkAdapters()";
constexpr const char* kInsertFn = "InsertNetworkAdaptersData()";

// (name, MAC text), ordered by name, then MAC text.
using AdapterKey = std::pair<std::string, std::string>;
using KeySet = std::set<AdapterKey>;

using AddressList = std::vector<std::string> NetAdapterEntry::*;

// Ties a list of the entry to the type and qualifier that mark its rows in
// NetworkAdapterAddresses. Type is 0 for IPv4 and 1 for IPv6; qualifier is 0 for addresses, 1 for
// masks, 2 for gateways, 3 for WINS and 4 for DNS. Both tables below must give a list the same
// pair, or the comparison would look for rows that were never written under it.
struct AddressKind {
  AddressList list;
  int32_t type;
  int32_t qualifier;
};
// The order in which an adapter's addresses are written.
constexpr AddressKind kWritten[] = {
    {&NetAdapterEntry::vtIPv4Address, 0, 0},   {&NetAdapterEntry::vtIPv6Address, 1, 0},
    {&NetAdapterEntry::vtIPv4GateWay, 0, 2},   {&NetAdapterEntry::vtIPv6GateWay, 1, 2},
    {&NetAdapterEntry::vtIPv4DnsServer, 0, 4}, {&NetAdapterEntry::vtIPv6DnsServer, 1, 4},
    {&NetAdapterEntry::vtSubnetMask, 0, 1},    {&NetAdapterEntry::vtWinsServer, 0, 3},
};

// One comparison step with its log texts. failure is a format that takes the error code as an
// unsigned long; the other two take no arguments.
struct Compared {
  AddressKind kind;
  const wchar_t* before;
  const wchar_t* failure;
  const wchar_t* change;
};
// The order in which they are compared (WINS servers never are).
constexpr Compared kCompared[] = {
    {{&NetAdapterEntry::vtIPv4Address, 0, 0},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV4 ip addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV4 ip addresses failed...(Error : %lu)",
     L"Some change in IPV4 ip addresses."},
    {{&NetAdapterEntry::vtIPv6Address, 1, 0},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV6 ip addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV6 ip addresses failed...(Error : %lu)",
     L"Some change in IPV6 ip addresses."},
    {{&NetAdapterEntry::vtSubnetMask, 0, 1},
     L"Before calling UpdateIpChangesForNetworkAdapters() for Subnet Masks.",
     L"UpdateIpChangesForNetworkAdapters for Subnet Masks failed...(Error : %lu)",
     L"Some change in Subnet Mask addresses."},
    {{&NetAdapterEntry::vtIPv4GateWay, 0, 2},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV4 Gateway addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV4 Gateway addresses failed...(Error : %lu)",
     L"Some change in IPV4 Gateway addresses."},
    {{&NetAdapterEntry::vtIPv6GateWay, 1, 2},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV6 Gateway addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV6 Gateway addresses failed...(Error : %lu)",
     L"Some change in IPV6 Gateway addresses."},
    {{&NetAdapterEntry::vtIPv4DnsServer, 0, 4},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV4 DNS addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV4 DNS addresses failed...(Error : %lu)",
     L"Some change in IPV4 DNS addresses."},
    {{&NetAdapterEntry::vtIPv6DnsServer, 1, 4},
     L"Before calling UpdateIpChangesForNetworkAdapters() for IPV6 DNS addresses.",
     L"UpdateIpChangesForNetworkAdapters for IPV6 DNS addresses failed...(Error : %lu)",
     L"Some change in IPV6 DNS addresses."},
};

// A stored address row of one kind.
struct AddressRow {
  std::string mac;
  std::string name;
  std::string address;
};

// Returns the rows of one kind for all stored adapters, copied into strings, with a NULL column
// read as an empty text. The caller can therefore loop over them with no statement left open.
std::vector<AddressRow> AddressRows(CppSQLite3DB& db, const AddressKind& kind) {
  std::vector<AddressRow> rows;
  for (const SqlRow& r : SelectBound(db,
                                     "select MacAddress, Name, IPAddress from NetworkAdapterAddresses where "
                                     "AddressQualifier = ? and AddressType = ?;",
                                     {kind.qualifier, kind.type})) {
    // The order of the values follows the select list: MAC text, name, address.
    rows.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or("")});
  }
  return rows;
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& t : list) {
    if (t == text) return true;
  }
  return false;
}

}  // namespace

// Writes the adapter's own row, then one row for each address, then the delta record. It does not
// look for existing rows, so a caller that replaces an adapter must delete the old ones first.
// kind and mark are only passed on to the delta set.
bool InsertNetworkAdaptersData(const NetAdapterEntry& adapter, CppSQLite3DB& db, ASSET_DATA_DELTA* delta,
                               uint32_t* error, uint8_t kind, uint8_t mark) {
  INV_LOG(LOG_LEVEL_DEBUG, kInsertFn, L"Entry.");
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kInsertFn, L"Invalid Parameter. Exit.");
    return false;
  }
  *error = 0;
  try {
    ExecBound(db, kInsertFn,
              "insert into NetworkAdapter (MacAddress, Name, Description, DHCPEnabled, AutoConfigure, "
              "NetBiosOverTcpip, IsTunnelAdapter ) values (?, ?, ?, ?, ?, ?, ?);",
              {adapter.strMacAddresses, adapter.strAdapterName, adapter.strAdapterDesc, int32_t{adapter.DHCPEnabled},
               int32_t{adapter.AutoConfigure}, int32_t{adapter.NetBiosOverTcpip}, int32_t{adapter.IsTunnelAdapter}});
    for (const AddressKind& k : kWritten) {
      const std::vector<std::string>& list = adapter.*k.list;
      // The index starts at 0 again for each kind, so three DNS servers get 0, 1 and 2.
      // isIpListIdentical uses it to compare position by position.
      for (size_t i = 0; i < list.size(); ++i) {
        ExecBound(
            db, kInsertFn,
            "insert into NetworkAdapterAddresses (MacAddress, Name, IPAddress, AddressType, AddressIndex, "
            "AddressQualifier ) values (?, ?, ?, ?, ?, ?);",
            {adapter.strMacAddresses, adapter.strAdapterName, list[i], k.type, static_cast<int32_t>(i), k.qualifier});
      }
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kInsertFn, "%s", e.errorMessage());
    return false;
  }
  // The delta set is handed a local copy, so the caller's adapter cannot be altered through the
  // pointer. If recording fails, that is logged and the function still returns true, as the
  // database rows are already written.
  NetAdapterEntry record = adapter;
  if (!InsertRecordsInDeltaSet(&record, TABLE_ID_NETWORK_ADAPTER, kind, mark, delta)) {
    INV_LOG(LOG_LEVEL_ERROR, kInsertFn, L"InsertRecordsInDeltaSet() failed...!!!");
  }
  INV_LOG(LOG_LEVEL_DEBUG, kInsertFn, L"Exit.");
  return true;
}

// Compares one list of an adapter with its stored rows, position by position: {A, B} against
// stored {B, A} is not identical. The return value only says whether the database could be read.
// Lists that differ return true with *identical false, so callers need to check both.
bool isIpListIdentical(const std::vector<std::string>& list, CppSQLite3DB& db, const std::string& mac,
                       const std::string& name, int32_t type, int32_t qualifier, bool* identical, uint32_t* error) {
  *identical = false;
  *error = 0;
  try {
    const std::vector<SqlRow> rows = SelectBound(db,
                                                 "select AddressIndex, IPAddress from NetworkAdapterAddresses where "
                                                 "AddressQualifier = ? and AddressType = ? and MacAddress = ? and "
                                                 "Name = ? order by AddressIndex;",
                                                 {qualifier, type, mac, name});
    // Different counts settle the question before any row is read. Two empty lists pass this test,
    // skip the loop and count as identical.
    if (rows.size() != list.size()) {
      INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Ip address lists are not identical...so Exiting.");
      return true;
    }
    for (const SqlRow& r : rows) {
      // A NULL index is read as 0. The range test that follows must come before the list is
      // indexed, because the number comes from the database.
      const long long index = r[0] ? std::strtoll(r[0]->c_str(), nullptr, 10) : 0;
      if (index < 0 || static_cast<size_t>(index) >= list.size() ||
          list[static_cast<size_t>(index)] != r[1].value_or("")) {
        INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Ip address lists are not identical...so Exiting.");
        return true;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kIpFn, "%s", e.errorMessage());
    return false;
  }
  *identical = true;
  return true;
}

// Marks the adapters whose addresses of one kind differ, and writes nothing to the database
// itself. marked is carried from kind to kind, and adapters already in it are passed over because
// they will be rewritten whole. So *changed says whether this call marked an adapter, not whether
// this kind differs.
bool UpdateIpChangesForNetworkAdapters(const std::vector<NetAdapterEntry>& adapters, CppSQLite3DB& db,
                                       const AddressKind& kind, uint8_t* changed, KeySet& marked, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Entry.");
  *error = 0;
  *changed = 0;
  // Wraps isIpListIdentical for the passes below. On failure it has already set *error to
  // kErrGeneral, so they can simply return false.
  auto identical = [&](const NetAdapterEntry& a, bool& same) {
    uint32_t listError = 0;
    if (isIpListIdentical(a.*kind.list, db, a.strMacAddresses, a.strAdapterName, kind.type, kind.qualifier, &same,
                          &listError)) {
      return true;
    }
    INV_LOG(LOG_LEVEL_ERROR, kIpFn, L"isIpListIdentical() failed.");
    *error = kErrGeneral;
    return false;
  };
  try {
    // Removed addresses.
    INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Before removing deleted IP addresses.");
    for (const AddressRow& r : AddressRows(db, kind)) {
      // The set's keys put the name first, while the rows put the MAC text first, so the order
      // must be turned round in each lookup.
      if (marked.count({r.name, r.mac}) != 0) continue;
      bool found = false;
      for (const NetAdapterEntry& a : adapters) {
        if (a.strMacAddresses != r.mac && a.strAdapterName != r.name) continue;
        INV_LOGA(LOG_LEVEL_DEBUG, kIpFn, "MAC Address %s Found.", r.mac.c_str());
        bool same = false;
        if (!identical(a, same)) return false;
        if (same) break;
        if (Contains(a.*kind.list, r.address)) {
          found = true;
        } else if (!found) {
          marked.insert({r.name, r.mac});
          *changed = 1;
        }
      }
    }
    // New addresses.
    INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Before Adding new IP addresses.");
    // Read once for the whole pass; nothing in this function changes the table, so the rows stay
    // valid for all adapters.
    const std::vector<AddressRow> rows = AddressRows(db, kind);
    for (const NetAdapterEntry& a : adapters) {
      if (marked.count({a.strAdapterName, a.strMacAddresses}) != 0) continue;
      bool same = false;
      if (!identical(a, same)) return false;
      // An identical list has no new address, which spares the search through all rows.
      if (same) continue;
      for (const std::string& address : a.*kind.list) {
        bool stored = false;
        for (const AddressRow& r : rows) {
          // The address must be stored for this very adapter; the same text under another name or
          // MAC text does not count. Position plays no part here: with {A, B} against stored {B,
          // A} both are found and this pass marks nothing.
          if (r.address == address && r.mac == a.strMacAddresses && r.name == a.strAdapterName) {
            stored = true;
            break;
          }
        }
        if (!stored) {
          marked.insert({a.strAdapterName, a.strMacAddresses});
          *changed = 1;
        }
      }
    }
    // Changed addresses.
    INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Before Checking for changed IP addresses.");
    INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Before Outer most LOOP");
    for (const AddressRow& r : AddressRows(db, kind)) {
      if (marked.count({r.name, r.mac}) != 0) continue;
      // last remembers that some current adapter has this row's name and MAC text. A row without
      // such an adapter marks nothing in this pass.
      const NetAdapterEntry* last = nullptr;
      bool held = false;
      for (const NetAdapterEntry& a : adapters) {
        if (a.strMacAddresses != r.mac || a.strAdapterName != r.name) continue;
        last = &a;
        // When several entries share the name and MAC text, it is enough that one of them holds
        // the address, so the search goes on until one does.
        held = Contains(a.*kind.list, r.address);
        INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"After Inner most Loop.");
        if (held) break;
      }
      if (last != nullptr && !held) {
        marked.insert({last->strAdapterName, last->strMacAddresses});
        *changed = 1;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kIpFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kIpFn, L"Exit.");
  return true;
}

// Brings both tables in line with the current adapters, in a fixed order: delete vanished
// adapters, insert new ones, compare the address lists, then rewrite those that differ. It opens
// no transaction itself, so after a false return the steps already done remain unless the caller
// undoes them.
bool UpdateNetworkAdapterData(const std::vector<NetAdapterEntry>* adapters, CppSQLite3DB* db, uint8_t* changed,
                              ASSET_DATA_DELTA* delta, uint32_t* error) {
  // The pointers are dereferenced below without another test, so this call must stay first.
  if (!BeginStep(kFn, adapters, db, delta, changed, error)) return false;
  try {
    CppSQLite3Table t = db->GetTable("select * from NetworkAdapter;");
    // With nothing stored there is nothing to compare, so every adapter is inserted as added with
    // mark 0. Adapters that join an existing table get mark 1 further down.
    if (t.NumRows() == 0) {
      for (const NetAdapterEntry& a : *adapters) {
        if (!InsertNetworkAdaptersData(a, *db, delta, error, DELTA_ADDED, 0)) {
          INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertNetworkAdaptersData failed (Error -> %lu)",
                  static_cast<unsigned long>(*error));
          return false;
        }
      }
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
      return true;
    }
    // Keys dealt with by the removal and insertion steps. The final step skips them, so that an
    // adapter is not reported as changed on top of added or removed.
    KeySet addedOrRemoved;
    CppSQLite3Table g =
        db->GetTable("select Name , Description , MacAddress , IsTunnelAdapter from NetworkAdapter group by Name;");
    // Name and MAC text must both match. An adapter that was renamed, or whose MAC text changed,
    // is therefore treated as one removed and one added.
    auto known = [&](const std::string& mac, const std::string& name) {
      for (const NetAdapterEntry& a : *adapters) {
        if (a.strMacAddresses == mac && a.strAdapterName == name) return true;
      }
      return false;
    };
    for (int row = 0; row < g.NumRows(); ++row) {
      g.SetRow(row);
      const std::string mac = TextOf(g, "MacAddress");
      const std::string name = TextOf(g, "Name");
      if (known(mac, name)) continue;
      // The removal record carries only the name and MAC text that identify the adapter. Its mark
      // is 1 for an ordinary adapter and 0 for a stored tunnel adapter.
      NetAdapterEntry record;
      record.strAdapterName = name;
      record.strMacAddresses = mac;
      if (!InsertRecordsInDeltaSet(&record, TABLE_ID_NETWORK_ADAPTER, DELTA_REMOVED,
                                   g.GetIntField("IsTunnelAdapter", 0) == 0 ? 1 : 0, delta)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertRecordsInDeltaSet() failed...!!!");
      }
      addedOrRemoved.insert({name, mac});
      // This adapter's rows only: another adapter sharing the MAC text (a VLAN or bridge and its
      // port) keeps its own.
      ExecBound(*db, kFn, "delete from NetworkAdapter where MacAddress = ? and Name = ?;", {mac, name});
      // Addresses are stored in their own table under the same name and MAC text, so they have to
      // be deleted separately or they would outlive their adapter.
      ExecBound(*db, kFn, "delete from NetworkAdapterAddresses where MacAddress = ? and Name = ?;", {mac, name});
      *changed = 1;
    }
    for (const NetAdapterEntry& a : *adapters) {
      bool stored = false;
      for (int row = 0; row < g.NumRows() && !stored; ++row) {
        // SetRow chooses the row that TextOf reads, so it has to come before both reads. The table
        // was fetched before the deletions, but vanished adapters match no current one, so their
        // rows do no harm here.
        g.SetRow(row);
        stored = a.strMacAddresses == TextOf(g, "MacAddress") && a.strAdapterName == TextOf(g, "Name");
      }
      if (stored) {
        INV_LOGA(LOG_LEVEL_ERROR, kFn, "Found (%s,%s)", a.strMacAddresses.c_str(), a.strAdapterName.c_str());
        continue;
      }
      // New adapters are inserted before the address comparison, which then finds their addresses
      // already stored.
      addedOrRemoved.insert({a.strAdapterName, a.strMacAddresses});
      if (!InsertNetworkAdaptersData(a, *db, delta, error, DELTA_ADDED, 1)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertNetworkAdaptersData() failed...(Error : %lu)",
                static_cast<unsigned long>(*error));
        return false;
      }
      *changed = 1;
    }
    // One set for all kinds: an adapter whose addresses, masks and gateways all changed is in it
    // once, and so is rewritten and reported once.
    KeySet marked;
    for (const Compared& c : kCompared) {
      INV_LOG(LOG_LEVEL_DEBUG, kFn, c.before);
      uint8_t kindChanged = 0;
      // kindChanged is separate from *changed because the call resets its flag to 0, which would
      // wipe out a change found earlier.
      if (!UpdateIpChangesForNetworkAdapters(*adapters, *db, c.kind, &kindChanged, marked, error)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, c.failure, static_cast<unsigned long>(*error));
        return false;
      }
      if (kindChanged != 0) {
        INV_LOG(LOG_LEVEL_DEBUG, kFn, c.change);
        *changed = 1;
      }
    }
    for (const AdapterKey& key : marked) {
      // Added adapters were just written in full and removed ones are gone, so neither needs a
      // rewrite.
      if (addedOrRemoved.count(key) != 0) continue;
      const NetAdapterEntry* adapter = nullptr;
      for (const NetAdapterEntry& a : *adapters) {
        if (a.strAdapterName == key.first && a.strMacAddresses == key.second) {
          adapter = &a;
          break;
        }
      }
      // Without a current adapter of this name and MAC text there are no values to write, so the
      // stored rows are left alone. This must come before the deletions.
      if (adapter == nullptr) continue;
      // The old rows go first, because the insertion only adds and would leave two sets. The key
      // holds the name first and the MAC text second, and the two statements bind them in opposite
      // order.
      ExecBound(*db, kFn, "delete from NetworkAdapter where Name = ? and MacAddress = ?;", {key.first, key.second});
      ExecBound(*db, kFn, "delete from NetworkAdapterAddresses where MacAddress = ? and Name = ?;",
                {key.second, key.first});
      // All kinds are written again, not just the one that differed. This is how a new WINS list,
      // which is never compared, reaches the table along with another change.
      if (!InsertNetworkAdaptersData(*adapter, *db, delta, error, DELTA_CHANGED, 0)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertNetworkAdaptersData() failed...(Error : %lu)",
                static_cast<unsigned long>(*error));
        return false;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
