// The change set: its texts and lists in the report module's layout, and the recorder of changes.
// Memory comes from calloc/realloc so that running out shows as a null result, never as an
// exception, and every record is built whole before it is linked in.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inventory/delta.h"
#include "inventory/invlog.h"

namespace inventory {
namespace {

constexpr const char* kInsert = "InsertRecordsInDeltaSet()";

// These switches, the disk totals and the allocation countdown belong to the process, so they
// apply to whichever change set is being filled.
uint8_t g_programMarks = 0;
uint8_t g_generalMarks = 0;
DiskTotals g_diskTotals;
std::atomic<int> g_allocationsLeft{-1};

// Counts down the allocations a test still allows. A negative value means no limit; from 2, two
// calls succeed and later ones fail, since the count stays at 0 until it is set again.
bool AllocationAllowed() {
  int left = g_allocationsLeft.load();
  if (left < 0) return true;
  if (left == 0) return false;
  g_allocationsLeft.store(left - 1);
  return true;
}

void* Allocate(size_t bytes) { return AllocationAllowed() ? std::calloc(1, bytes) : nullptr; }

// As with realloc itself, a null result leaves the old block valid and still owned by the caller.
void* Reallocate(void* block, size_t bytes) { return AllocationAllowed() ? std::realloc(block, bytes) : nullptr; }

// No constructor runs; the record is just zeroed memory. That suits the plain structs used here,
// whose null pointers the free routines accept, and such a block must go back through std::free.
template <typename T>
T* New() {
  return static_cast<T*>(Allocate(sizeof(T)));
}

// ---- texts and lists ----

void FreeText(DELTA_TEXT& t) {
  std::free(t.text);
  t = DELTA_TEXT{};
}

// Overwrites the slot without freeing it, so a slot that owns text must go through FreeText first.
// Empty text needs no memory and leaves a null pointer with length 0. "abc" takes 4 zeroed bytes,
// so it ends in a zero, while the length stays 3. On failure the slot is empty.
bool CopyText(DELTA_TEXT& t, std::string_view text) {
  t = DELTA_TEXT{};
  if (text.empty()) return true;
  auto* bytes = static_cast<char*>(Allocate(text.size() + 1));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, text.data(), text.size());
  t.text = bytes;
  t.length = text.size();
  return true;
}

// The view borrows the slot's memory and ends with it. It goes by the stored length, so a zero
// byte inside the text does not cut it short.
std::string_view View(const DELTA_TEXT& t) {
  return t.text == nullptr ? std::string_view() : std::string_view(t.text, t.length);
}

void InitList(DELTA_LIST& list, size_t recordSize) {
  list = DELTA_LIST{};
  list.recordSize = recordSize;
}

// Appends a copy of the record's bytes; the list then owns what the record points at.
bool Append(DELTA_LIST& list, const void* record) {
  // Capacity grows 0, 4, 8, 16, so the fifth record causes the second reallocation. The block may
  // move then, so pointers to entries must not be kept across an Append. If growing fails, the
  // list keeps its entries and capacity as they were.
  if (list.count == list.capacity) {
    const uint64_t capacity = list.capacity == 0 ? 4 : list.capacity * 2;
    void* grown = Reallocate(list.entries, capacity * list.recordSize);
    if (grown == nullptr) return false;
    list.entries = grown;
    list.capacity = capacity;
  }
  std::memcpy(static_cast<char*>(list.entries) + list.count * list.recordSize, record, list.recordSize);
  ++list.count;
  return true;
}

// Frees what the entries own, then the array, and leaves an empty list with the same record size,
// ready for Append. The list structure itself is not freed here. Record must be the type the list
// was filled with, as the entries are untyped bytes.
template <typename Record, typename FreeEntry>
void FreeList(DELTA_LIST& list, FreeEntry freeEntry) {
  auto* entries = static_cast<Record*>(list.entries);
  for (uint64_t i = 0; i < list.count; ++i) freeEntry(entries[i]);
  std::free(list.entries);
  const uint64_t recordSize = list.recordSize;
  InitList(list, recordSize);
}

void FreeTextList(DELTA_LIST& list) { FreeList<DELTA_TEXT>(list, FreeText); }

// On failure the texts copied so far stay in the list, for the owning record's free routine to
// release. A text that was copied but not appended belongs to nobody else yet, so it is freed
// here.
bool CopyTextList(DELTA_LIST& list, const std::vector<std::string>& texts) {
  InitList(list, sizeof(DELTA_TEXT));
  for (const std::string& text : texts) {
    DELTA_TEXT t;
    if (!CopyText(t, text)) return false;
    if (!Append(list, &t)) {
      FreeText(t);
      return false;
    }
  }
  return true;
}

// ---- the records of each list: free what one holds; build one from an inventory entry ----

void FreeRecord(PROGRAM_RECORD& r) {
  FreeText(r.Name);
  FreeText(r.Publisher);
  FreeText(r.PartialKey);
}
void FreeRecord(USER_RECORD& r) { FreeText(r.UserName); }
void FreeRecord(PRINTER_RECORD& r) {
  FreeText(r.Name);
  FreeText(r.Location);
}
void FreeRecord(ADAPTER_RECORD& r) { FreeText(r.Name); }
void FreeRecord(USB_RECORD& r) {
  FreeText(r.DriveLetter);
  FreeText(r.SerialNumber);
  FreeText(r.ProductName);
  FreeText(r.VendorName);
}
void FreeRecord(NET_ADAPTER_RECORD& r) {
  FreeText(r.Name);
  FreeText(r.Description);
  FreeText(r.MacAddress);
  for (DELTA_LIST* l : {&r.IPv4Address, &r.IPv6Address, &r.SubnetMask, &r.IPv4GateWay, &r.IPv6GateWay, &r.IPv4DnsServer,
                        &r.IPv6DnsServer, &r.WinsServer}) {
    FreeTextList(*l);
  }
}
void FreeRecord(VOLUME_RECORD& r) {
  FreeText(r.VolumeName);
  FreeText(r.FileSystem);
}
void FreeRecord(DISK_RECORD& r) {
  // The lambda picks the overload: FreeRecord has several, so its bare name could not be deduced
  // as the template's argument, whereas FreeText can be passed directly.
  FreeList<VOLUME_RECORD>(r.Volumes, [](VOLUME_RECORD& v) { FreeRecord(v); });
}

void FreeDetail(OS_DETAILS& d) {
  FreeText(d.OSName);
  FreeText(d.OSVersion);
  FreeText(d.OSSystemType);
  FreeText(d.OSManufacturer);
  FreeText(d.OSPartialKey);
}
void FreeDetail(BIOS_DETAILS& d) {
  FreeText(d.BIOSDate);
  FreeText(d.BIOSVersion);
  FreeText(d.BIOSManufacturer);
  FreeText(d.BIOSSerialNo);
}
void FreeDetail(PROCESSOR_DETAILS& d) {
  FreeText(d.ProcessorName);
  FreeText(d.ProcessorFrequency);
  FreeText(d.ProcessorManufacturer);
  FreeText(d.ProcessorVersion);
}
void FreeDetail(MBOARD_DETAILS& d) {
  FreeText(d.MBoardManufacturer);
  FreeText(d.MBoardModel);
  FreeText(d.MBoardName);
  FreeText(d.MBoardSerial);
}
// Holds no texts, but the overload must exist for DeleteDetail and ReplaceDetail to compile with
// this type.
void FreeDetail(RAM_DETAILS&) {}
void FreeDetail(SYS_MISC_INFO& d) {
  FreeText(d.SystemModel);
  FreeText(d.SystemManufacturer);
  FreeText(d.ComputerName);
  FreeText(d.DomainName);
}

// Accepts null, so callers can pass details that were never made. The block must come from New,
// because it is returned with std::free.
template <typename Detail>
void DeleteDetail(Detail* d) {
  if (d == nullptr) return;
  FreeDetail(*d);
  std::free(d);
}

// Copies texts in order; stops at the first that cannot be had (what was copied is freed by the
// record's free routine, as every slot starts empty).
bool CopyAll(std::initializer_list<std::pair<DELTA_TEXT*, std::string_view>> texts) {
  // Emptying every slot before the first copy matters when the record began as a plain assignment
  // from another one: otherwise a failure halfway would leave slots pointing at the other record's
  // texts, and the cleanup would free them.
  for (const auto& [slot, text] : texts) *slot = DELTA_TEXT{};
  for (const auto& [slot, text] : texts) {
    if (!CopyText(*slot, text)) return false;
  }
  return true;
}

// Like the other list builders, it may return false with the record half filled; the caller must
// then run FreeRecord on it. The change kind and mark are not set here but by RecordInList.
bool Build(PROGRAM_RECORD& r, const ProgramEntry& e) {
  r = PROGRAM_RECORD{};
  r.LicenseStatus = e.LicenseStatus;
  r.InstalledDate = e.InstalledDate;
  r.ProgramSize = e.ProgramSize;
  r.Version1 = e.Version1;
  r.Version2 = e.Version2;
  r.Version3 = e.Version3;
  r.Version4 = e.Version4;
  return CopyAll({{&r.Name, e.Name}, {&r.Publisher, e.Publisher}, {&r.PartialKey, e.PartialKey}});
}

bool Build(USER_RECORD& r, const UserEntry& e) {
  r = USER_RECORD{};  // the reserved bytes stay zero: nothing of this process's memory leaves with them
  r.AccountType = e.AccountType;
  r.LastLogonTime = e.LastLogonTime;
  r.AccountStatus = e.AccountStatus;
  return CopyText(r.UserName, e.UserName);
}

bool Build(PRINTER_RECORD& r, const PrinterEntry& e) {
  r = PRINTER_RECORD{};
  return CopyAll({{&r.Name, e.strPrinterName}, {&r.Location, e.strPrinterLocation}});
}

// Here the change kind and mark come from the entry, where InsertRecordsInDeltaSet has put them
// beforehand.
bool Build(ADAPTER_RECORD& r, const AdapterRecord& e) {
  r = ADAPTER_RECORD{};
  r.changeKind = e.changeKind;
  r.mark = e.mark;
  r.Type = e.Type;
  return CopyText(r.Name, e.Name);
}

bool Build(USB_RECORD& r, const UsbEntry& e) {
  r = USB_RECORD{};
  r.VendorId = e.VendorId;
  r.ProductID = e.ProductID;
  r.StorageCapacity = e.StorageCapacity;
  return CopyAll({{&r.DriveLetter, e.DriveLetter},
                  {&r.SerialNumber, e.SerialNumber},
                  {&r.ProductName, e.ProductName},
                  {&r.VendorName, e.VendorName}});
}

bool Build(NET_ADAPTER_RECORD& r, const NetAdapterEntry& e) {
  r = NET_ADAPTER_RECORD{};
  r.IsTunnelAdapter = e.IsTunnelAdapter;
  r.DHCPEnabled = e.DHCPEnabled;
  r.AutoConfigure = e.AutoConfigure;
  r.NetBiosOverTcpip = e.NetBiosOverTcpip;
  for (DELTA_LIST* l : {&r.IPv4Address, &r.IPv6Address, &r.SubnetMask, &r.IPv4GateWay, &r.IPv6GateWay, &r.IPv4DnsServer,
                        &r.IPv6DnsServer, &r.WinsServer}) {
    InitList(*l, sizeof(DELTA_TEXT));
  }
  // The chain stops at the first failure. Lists not reached yet are still empty, which FreeRecord
  // handles, so the caller can free the whole record whatever the stopping point.
  return CopyAll(
             {{&r.Name, e.strAdapterName}, {&r.Description, e.strAdapterDesc}, {&r.MacAddress, e.strMacAddresses}}) &&
         CopyTextList(r.IPv4Address, e.vtIPv4Address) && CopyTextList(r.IPv6Address, e.vtIPv6Address) &&
         CopyTextList(r.SubnetMask, e.vtSubnetMask) && CopyTextList(r.IPv4GateWay, e.vtIPv4GateWay) &&
         CopyTextList(r.IPv6GateWay, e.vtIPv6GateWay) && CopyTextList(r.IPv4DnsServer, e.vtIPv4DnsServer) &&
         CopyTextList(r.IPv6DnsServer, e.vtIPv6DnsServer) && CopyTextList(r.WinsServer, e.vtWinsServer);
}

bool Build(DISK_RECORD& r, const DiskEntry& e) {
  r = DISK_RECORD{};
  r.DiskNumber = e.DiskNumber;
  InitList(r.Volumes, sizeof(VOLUME_RECORD));
  for (const VolumeEntry& v : e.vtVolumes) {
    VOLUME_RECORD volume{};
    volume.IsVolEncrypted = v.IsVolEncrypted;
    volume.MediaType = v.MediaType;
    volume.TotalSize = v.TotalSize;
    volume.FreeSpace = v.FreeSpace;
    // Once appended, the volume's texts belong to the list and the local must not be freed. If the
    // copy or the append fails, the local still owns them and is freed here, while volumes
    // appended earlier are left to the caller's FreeRecord on the disk.
    if (!CopyAll({{&volume.VolumeName, v.strVolumeName}, {&volume.FileSystem, v.strFileSystemName}}) ||
        !Append(r.Volumes, &volume)) {
      FreeRecord(volume);
      return false;
    }
  }
  return true;
}

// ---- details of the system facts, from the records or from a caller's detail record ----

bool Build(OS_DETAILS& d, const SystemRecord& s) {
  d = OS_DETAILS{};
  d.OSServicePack = s.OSServicePack;
  d.PlatformID = s.PlatformID;
  d.OSID = s.OSID;
  return CopyAll({{&d.OSName, s.OSName},
                  {&d.OSVersion, s.OSVersion},
                  {&d.OSSystemType, s.OSSystemType},
                  {&d.OSManufacturer, s.OSManufacturer},
                  {&d.OSPartialKey, s.OSPartialKey}});
}

bool Build(BIOS_DETAILS& d, const HardwareRecord& h) {
  d = BIOS_DETAILS{};
  return CopyAll({{&d.BIOSDate, h.strDate},
                  {&d.BIOSVersion, h.strVersion},
                  {&d.BIOSManufacturer, h.strManufacturer},
                  {&d.BIOSSerialNo, h.strSerialNumber}});
}

bool Build(PROCESSOR_DETAILS& d, const HardwareRecord& h) {
  d = PROCESSOR_DETAILS{};
  d.ProcessorCoreCount = h.ProcessorCoreCount;
  d.ProcessorLogicalCoreCount = h.ProcessorLogicalCoreCount;
  return CopyAll({{&d.ProcessorName, h.ProcessorName},
                  {&d.ProcessorFrequency, h.ProcessorFrequency},
                  {&d.ProcessorManufacturer, h.ProcessorManufacturer},
                  {&d.ProcessorVersion, h.ProcessorVersion}});
}

bool Build(MBOARD_DETAILS& d, const HardwareRecord& h) {
  d = MBOARD_DETAILS{};
  // The board detail carries a change kind of its own: added when built from the hardware record,
  // overwritten with DELTA_CHANGED when ChangeDetail replaces it.
  d.changeKind = DELTA_ADDED;
  return CopyAll({{&d.MBoardManufacturer, h.strMBoardManufacturer},
                  {&d.MBoardModel, h.strMBoardModel},
                  {&d.MBoardName, h.strMBoardName},
                  {&d.MBoardSerial, h.strMBoardSerial}});
}

bool Build(RAM_DETAILS& d, const HardwareRecord& h) {
  d = RAM_DETAILS{};
  d.PhysicalMemorySize = h.PhysicalMemorySize;
  d.VirtualMemorySize = h.VirtualMemorySize;
  return true;
}

// Draws on both halves of the pair, model and maker from the hardware and names from the system,
// so neither pointer may be null.
bool Build(SYS_MISC_INFO& d, const SysInfoPair& p) {
  d = SYS_MISC_INFO{};
  return CopyAll({{&d.SystemModel, p.hardware->strSystemModel},
                  {&d.SystemManufacturer, p.hardware->strSystemManufacturer},
                  {&d.ComputerName, p.system->strComputerName},
                  {&d.DomainName, p.system->strDomainName}});
}

// A deep copy of a caller's detail record (its scalar fields by value, its texts copied).
bool Copy(OS_DETAILS& d, const OS_DETAILS& from) {
  // The assignment brings the scalars over but also the source's text pointers. CopyAll clears
  // those before copying, so the two records end up sharing no memory. The other Copy overloads
  // with texts work the same way.
  d = from;
  return CopyAll({{&d.OSName, View(from.OSName)},
                  {&d.OSVersion, View(from.OSVersion)},
                  {&d.OSSystemType, View(from.OSSystemType)},
                  {&d.OSManufacturer, View(from.OSManufacturer)},
                  {&d.OSPartialKey, View(from.OSPartialKey)}});
}
bool Copy(BIOS_DETAILS& d, const BIOS_DETAILS& from) {
  d = from;
  return CopyAll({{&d.BIOSDate, View(from.BIOSDate)},
                  {&d.BIOSVersion, View(from.BIOSVersion)},
                  {&d.BIOSManufacturer, View(from.BIOSManufacturer)},
                  {&d.BIOSSerialNo, View(from.BIOSSerialNo)}});
}
bool Copy(PROCESSOR_DETAILS& d, const PROCESSOR_DETAILS& from) {
  d = from;
  return CopyAll({{&d.ProcessorName, View(from.ProcessorName)},
                  {&d.ProcessorFrequency, View(from.ProcessorFrequency)},
                  {&d.ProcessorManufacturer, View(from.ProcessorManufacturer)},
                  {&d.ProcessorVersion, View(from.ProcessorVersion)}});
}
bool Copy(MBOARD_DETAILS& d, const MBOARD_DETAILS& from) {
  d = from;
  return CopyAll({{&d.MBoardManufacturer, View(from.MBoardManufacturer)},
                  {&d.MBoardModel, View(from.MBoardModel)},
                  {&d.MBoardName, View(from.MBoardName)},
                  {&d.MBoardSerial, View(from.MBoardSerial)}});
}
bool Copy(RAM_DETAILS& d, const RAM_DETAILS& from) {
  d = from;
  return true;
}
bool Copy(SYS_MISC_INFO& d, const SYS_MISC_INFO& from) {
  d = from;
  return CopyAll({{&d.SystemModel, View(from.SystemModel)},
                  {&d.SystemManufacturer, View(from.SystemManufacturer)},
                  {&d.ComputerName, View(from.ComputerName)},
                  {&d.DomainName, View(from.DomainName)}});
}

void LogNoMemory(const char* what) { INV_LOGA(LOG_LEVEL_ERROR, kInsert, "Memory allocation failed for %s.", what); }

// Puts a caller's detail record in place of the change set's detail of that kind (created when
// missing); the mark is set by the caller.
// Returns the detail (the one held, or a new one), or null when memory runs out (nothing changed).
template <typename Detail>
Detail* ReplaceDetail(Detail* held, const void* from, const char* name) {
  Detail copy;
  // The copy is finished before the held detail is touched, so a shortage of memory leaves the
  // change set with its old values.
  if (!Copy(copy, *static_cast<const Detail*>(from))) {
    FreeDetail(copy);
    LogNoMemory(name);
    return nullptr;
  }
  Detail* slot = held;
  if (slot == nullptr) {
    slot = New<Detail>();
    if (slot == nullptr) {
      FreeDetail(copy);
      LogNoMemory(name);
      return nullptr;
    }
  } else {
    // An existing block is kept and refilled, so its address does not change; only its old texts
    // are freed. The assignment below hands the copy's texts to the slot, which is why the copy is
    // not freed after it.
    FreeDetail(*slot);
  }
  *slot = copy;
  return slot;
}

// Reduces the caller's mark to 0 or 1 and drops it while the general switch is off: mark 5 gives 1
// with the switch on and 0 with it off.
uint8_t GeneralMark(uint8_t mark) { return mark != 0 && g_generalMarks != 0 ? 1 : 0; }

// Frees the details but not the structure that points to them. Its pointers are reset to null, so
// it can be filled again or freed by DestroyDeltaSet without a detail being released twice.
void DeleteDetails(CLIENT_SYS_INFO& info) {
  DeleteDetail(info.os);
  DeleteDetail(info.bios);
  DeleteDetail(info.processor);
  DeleteDetail(info.mboard);
  DeleteDetail(info.ram);
  DeleteDetail(info.misc);
  info = CLIENT_SYS_INFO{};
}

// Kind 1: all six details at once, or none of them.
bool AddCompleteSysInfo(const SysInfoPair& pair, ASSET_DATA_DELTA& delta) {
  OS_DETAILS* os = New<OS_DETAILS>();
  BIOS_DETAILS* bios = New<BIOS_DETAILS>();
  PROCESSOR_DETAILS* processor = New<PROCESSOR_DETAILS>();
  MBOARD_DETAILS* mboard = New<MBOARD_DETAILS>();
  RAM_DETAILS* ram = New<RAM_DETAILS>();
  SYS_MISC_INFO* misc = New<SYS_MISC_INFO>();
  bool whole = os != nullptr && bios != nullptr && processor != nullptr && mboard != nullptr && ram != nullptr &&
               misc != nullptr;
  // The chain begins with the null check, so no builder is given a missing block, and it stops at
  // the first text that cannot be copied.
  whole = whole && Build(*os, *pair.system) && Build(*bios, *pair.hardware) && Build(*processor, *pair.hardware) &&
          Build(*mboard, *pair.hardware) && Build(*ram, *pair.hardware) && Build(*misc, pair);
  if (!whole) {
    // Every block was zeroed by calloc, so each frees whatever part of it was filled.
    DeleteDetail(os);
    DeleteDetail(bios);
    DeleteDetail(processor);
    DeleteDetail(mboard);
    DeleteDetail(ram);
    DeleteDetail(misc);
    INV_LOG(LOG_LEVEL_ERROR, kInsert, L"Memory allocation failed for internal data of CLIENT_SYS_INFO.");
    return false;
  }
  // The old details go only after the six new ones are complete, so a failure above keeps the
  // earlier set. The two times are stored in the change set itself, not in a detail.
  DeleteDetails(*delta.sysInfo);
  *delta.sysInfo = CLIENT_SYS_INFO{os, bios, processor, mboard, ram, misc};
  delta.systemStartTime = pair.system->SystemStartTime;
  delta.systemLastShutDownTime = pair.system->SystemLastShutDownTime;
  return true;
}

// The detail's kind decides the type its untyped pointer is cast to, so the two must agree. A
// failed replacement returns before the pointer in info is assigned, and the held detail stays in
// place.
bool ChangeDetail(const DetailChange& change, uint8_t mark, CLIENT_SYS_INFO& info) {
  switch (change.detailKind) {
    case RAM_DETAILS_KIND:
      if (RAM_DETAILS* d = ReplaceDetail(info.ram, change.detail, "RAM_DETAILS")) {
        d->mark = GeneralMark(mark);
        info.ram = d;
        return true;
      }
      return false;
    case BIOS_DETAILS_KIND:
      if (BIOS_DETAILS* d = ReplaceDetail(info.bios, change.detail, "BIOS_DETAILS")) {
        d->mark = GeneralMark(mark);
        info.bios = d;
        return true;
      }
      return false;
    case PROCESSOR_DETAILS_KIND:
      if (PROCESSOR_DETAILS* d = ReplaceDetail(info.processor, change.detail, "PROCESSOR_DETAILS")) {
        d->mark = GeneralMark(mark);
        info.processor = d;
        return true;
      }
      return false;
    case MBOARD_DETAILS_KIND:
      if (MBOARD_DETAILS* d = ReplaceDetail(info.mboard, change.detail, "MBOARD_DETAILS")) {
        d->changeKind = DELTA_CHANGED;
        d->mark = GeneralMark(mark);
        info.mboard = d;
        return true;
      }
      return false;
    case OS_DETAILS_KIND:
      if (OS_DETAILS* d = ReplaceDetail(info.os, change.detail, "OS_DETAILS")) {
        // The operating system's mark is stored as given, without the general switch that the RAM,
        // BIOS, processor and board marks pass through.
        d->mark = mark;
        info.os = d;
        return true;
      }
      return false;
    case SYS_MISC_INFO_KIND:
      if (SYS_MISC_INFO* d = ReplaceDetail(info.misc, change.detail, "SYS_MISC_INFO")) {
        info.misc = d;
        return true;
      }
      return false;
    default:
      // An unknown kind changes nothing and counts as success, because false stands for a shortage
      // of memory.
      return true;
  }
}

bool RecordSysInfo(void* record, uint8_t kind, uint8_t mark, ASSET_DATA_DELTA& delta) {
  if (delta.sysInfo == nullptr) {
    delta.sysInfo = New<CLIENT_SYS_INFO>();
    if (delta.sysInfo == nullptr) {
      LogNoMemory("CLIENT_SYS_INFO");
      return false;
    }
  }
  // The change kind also tells what the record is: a SysInfoPair for an addition, a DetailChange
  // for a change. Other kinds record nothing, though the empty CLIENT_SYS_INFO made above stays.
  // The mark is not passed on for an addition.
  if (kind == DELTA_ADDED) return AddCompleteSysInfo(*static_cast<const SysInfoPair*>(record), delta);
  if (kind == DELTA_CHANGED) return ChangeDetail(*static_cast<const DetailChange*>(record), mark, *delta.sysInfo);
  return true;
}

// Builds the change record of a list entry and appends it to the list (made when missing).
using ListMember = DELTA_LIST* ASSET_DATA_DELTA::*;

// The member pointer lets one routine serve the lists that differ only in record type and place in
// the change set. Record and member must belong together, since the list itself knows only the
// record's size.
template <typename Record, typename Entry>
bool RecordInList(ASSET_DATA_DELTA& delta, ListMember member, const char* name, const Entry& entry, uint8_t kind,
                  uint8_t mark) {
  DELTA_LIST* list = delta.*member;
  if (list == nullptr) {
    list = New<DELTA_LIST>();
    if (list == nullptr) {
      LogNoMemory(name);
      return false;
    }
    InitList(*list, sizeof(Record));
    // Linked in while still empty. If building the record fails below, the empty list stays in the
    // change set and DestroyDeltaSet frees it.
    delta.*member = list;
  }
  Record r;
  if (!Build(r, entry)) {
    FreeRecord(r);
    LogNoMemory(name);
    return false;
  }
  // An adapter record already has both values from its Build, so they are set here for the other
  // types only.
  if constexpr (!std::is_same_v<Record, ADAPTER_RECORD>) {
    r.changeKind = kind;
    r.mark = mark;
  }
  // A successful append moves ownership of the texts to the list. On failure the local record
  // still owns them and must free them.
  if (!Append(*list, &r)) {
    FreeRecord(r);
    LogNoMemory(name);
    return false;
  }
  return true;
}

bool RecordDisk(const DiskEntry& entry, uint8_t kind, uint8_t mark, ASSET_DATA_DELTA& delta) {
  if (delta.disks == nullptr) {
    delta.disks = New<DISK_LIST>();
    if (delta.disks == nullptr) {
      LogNoMemory("DISK_LIST");
      return false;
    }
    InitList(delta.disks->disks, sizeof(DISK_RECORD));
  }
  DISK_RECORD r;
  if (!Build(r, entry)) {
    FreeRecord(r);
    LogNoMemory("DISK_LIST");
    return false;
  }
  r.changeKind = kind;
  if (!Append(delta.disks->disks, &r)) {
    FreeRecord(r);
    LogNoMemory("DISK_LIST");
    return false;
  }
  // The mark belongs to the disk list, not to a single disk. It is combined with OR, so after
  // marks 1 and 0 it is still 1.
  delta.disks->mark |= GeneralMark(mark);
  // The totals are read again at each insert and the last values win, so they must be set through
  // ProcessDiskTotals before the last disk is recorded.
  delta.disks->previousTotal = g_diskTotals.previous;
  delta.disks->currentTotal = g_diskTotals.current;
  return true;
}

// Frees the entries, the array and the list structure. The caller's pointer is left as it was;
// DestroyDeltaSet clears it through InitDeltaSet at its end.
template <typename Record>
void DeleteList(DELTA_LIST* list) {
  if (list == nullptr) return;
  FreeList<Record>(*list, [](Record& r) { FreeRecord(r); });
  std::free(list);
}

}  // namespace

DiskTotals& ProcessDiskTotals() { return g_diskTotals; }

void SwitchOnProgramMarks() { g_programMarks = 1; }
void SwitchOnGeneralMarks() { g_generalMarks = 1; }
bool ProgramMarksOn() { return g_programMarks != 0; }
bool GeneralMarksOn() { return g_generalMarks != 0; }

// Frees nothing: on a change set in use it would lose the lists and texts, so DestroyDeltaSet is
// the way to empty one. The three times stay at -1 until they are recorded.
void InitDeltaSet(ASSET_DATA_DELTA& delta) {
  delta = ASSET_DATA_DELTA{};
  delta.enumerationTime = -1;
  delta.systemStartTime = -1;
  delta.systemLastShutDownTime = -1;
}

// Ends by initialising the set again, so it can be refilled, and a second call finds null pointers
// and does nothing. The ASSET_DATA_DELTA itself remains the caller's.
void DestroyDeltaSet(ASSET_DATA_DELTA& delta) {
  if (delta.sysInfo != nullptr) {
    DeleteDetails(*delta.sysInfo);
    std::free(delta.sysInfo);
  }
  DeleteList<USER_RECORD>(delta.users);
  if (delta.disks != nullptr) {
    FreeList<DISK_RECORD>(delta.disks->disks, [](DISK_RECORD& r) { FreeRecord(r); });
    std::free(delta.disks);
  }
  DeleteList<ADAPTER_RECORD>(delta.adapters);
  DeleteList<PRINTER_RECORD>(delta.printers);
  DeleteList<USB_RECORD>(delta.usbDevices);
  DeleteList<NET_ADAPTER_RECORD>(delta.netAdapters);
  DeleteList<PROGRAM_RECORD>(delta.programs);
  FreeText(delta.unused);
  FreeText(delta.userName);
  FreeText(delta.computerName);
  InitDeltaSet(delta);
}

// The old text is freed before the new one is copied, so the argument must not be a view into the
// same slot. When memory runs out the slot is left empty, not with its former text.
bool SetDeltaText(DELTA_TEXT& slot, std::string_view text) {
  FreeText(slot);
  return CopyText(slot, text);
}

// Takes copies of the entry's texts, so the caller keeps its record. The record's real type must
// be the one that belongs to recordType, as the casts below are not checked. False means that
// memory ran out; null arguments and unknown types return true.
bool InsertRecordsInDeltaSet(void* record, uint32_t recordType, uint8_t changeKind, uint8_t mark,
                             ASSET_DATA_DELTA* delta) {
  INV_LOG(LOG_LEVEL_DEBUG, kInsert, L"Entry.");
  if (record == nullptr || delta == nullptr) {
    // Nothing to record from or into; not a shortage of memory.
    INV_LOG(LOG_LEVEL_ERROR, kInsert, L"Invalid Parameter. Exit.");
    return true;
  }
  bool ok = true;
  switch (recordType) {
    case TABLE_ID_SYSINFO:
      ok = RecordSysInfo(record, changeKind, mark, *delta);
      break;
    case TABLE_ID_INSTALLED_PROGRAMS: {
      // Programs have a switch of their own: the mark is stored as 1 only when it is not zero and
      // the program marks are on, whatever the general switch says.
      const uint8_t stored = mark != 0 && g_programMarks != 0 ? 1 : 0;
      ok = RecordInList<PROGRAM_RECORD>(*delta, &ASSET_DATA_DELTA::programs, "PROGRAMS_LIST",
                                        *static_cast<const ProgramEntry*>(record), changeKind, stored);
      break;
    }
    case TABLE_ID_LOCAL_USERS:
      // The mark goes in unchanged here; neither switch affects users.
      ok = RecordInList<USER_RECORD>(*delta, &ASSET_DATA_DELTA::users, "USER_INFO_LIST",
                                     *static_cast<const UserEntry*>(record), changeKind, mark);
      break;
    case TABLE_ID_PRINTERS:
      ok = RecordInList<PRINTER_RECORD>(*delta, &ASSET_DATA_DELTA::printers, "PRINTER_LIST",
                                        *static_cast<const PrinterEntry*>(record), changeKind, GeneralMark(mark));
      break;
    case TABLE_ID_ADAPTERS: {
      auto& adapter = *static_cast<AdapterRecord*>(record);
      // The caller's entry itself is written to, which is why the record parameter is not const.
      // Build then copies both values into the change record.
      adapter.changeKind = changeKind;
      adapter.mark = GeneralMark(mark);
      ok = RecordInList<ADAPTER_RECORD>(*delta, &ASSET_DATA_DELTA::adapters, "ADAPTERS_INFO_LIST", adapter, changeKind,
                                        adapter.mark);
      break;
    }
    case TABLE_ID_DISK_STORAGE:
      // The raw mark is passed because RecordDisk applies GeneralMark itself.
      ok = RecordDisk(*static_cast<const DiskEntry*>(record), changeKind, mark, *delta);
      break;
    case TABLE_ID_NETWORK_ADAPTER:
      ok =
          RecordInList<NET_ADAPTER_RECORD>(*delta, &ASSET_DATA_DELTA::netAdapters, "NET_ADAPTER_LIST",
                                           *static_cast<const NetAdapterEntry*>(record), changeKind, GeneralMark(mark));
      break;
    case TABLE_ID_USB_MASS_STORAGE_DEVICES:
      ok = RecordInList<USB_RECORD>(*delta, &ASSET_DATA_DELTA::usbDevices, "USB_DEVS_LIST",
                                    *static_cast<const UsbEntry*>(record), changeKind, GeneralMark(mark));
      break;
    default:
      break;
  }
  if (!ok) return false;
  INV_LOG(LOG_LEVEL_DEBUG, kInsert, L"Exit.");
  return true;
}

namespace testing {
// FailAllocationsAfter(0) makes the very next allocation fail, and -1 removes the limit. Raising
// the count step by step takes a test through the failure paths one after another.
void FailAllocationsAfter(int count) { g_allocationsLeft.store(count); }
void ResetMarkSwitches() {
  g_programMarks = 0;
  g_generalMarks = 0;
}
}  // namespace testing

}  // namespace inventory
