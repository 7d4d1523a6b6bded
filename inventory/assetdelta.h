// The change set of one inventory pass as the report module reads it: the layout of the 64-bit
// build of the system, 1-byte packing, every offset fixed. Shared by hwinventory, which builds it,
// and the report module's stand-in, which reads it.
//
// A text slot holds UTF-8 text (its bytes and a terminating zero) and its length; a list slot holds
// its entries by value, their count and the size of one entry. Both keep room to the width of the
// objects the layout was made for (40 and 48 bytes). Everything a slot or pointer reaches belongs
// to the change set and goes when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Lays out a tree of plain structs that a writer fills and a reader walks, starting from
// ASSET_DATA_DELTA. The root keeps its times and names inline, reaches one struct per part of the
// system through sysInfo, and reaches the lists through its other pointers. Entries of those lists
// carry a change kind, while text and nested lists hang off the slots inside them. The assertions
// at the end pin sizes and offsets, so an edit that moves a pinned field stops the build instead
// of shifting what the reader sees.
struct DELTA_TEXT {
  char* text;       // null for the empty text
  // Counts UTF-8 bytes, not characters: a text of one two-byte letter has length 2 and needs a
  // block of 3 bytes with its terminator.
  uint64_t length;  // bytes, without the terminator
  // Fills the slot from 16 used bytes to 40. A field added above must be taken out of this array,
  // or every struct holding a text shifts.
  uint8_t reserved[24];
};

// Entry i starts at entries + i * recordSize, so the third USER_RECORD (63 bytes each) is at byte
// 126. Packed entries follow each other without padding and are often misaligned. Copying an entry
// byte by byte also copies the pointers in it, so only one of the copies may release them.
struct DELTA_LIST {
  void* entries;  // `count` entries of `recordSize` bytes each, null when empty
  uint64_t count;
  uint64_t recordSize;
  // Must be at least `count`. Slots from `count` up to here are spare room, not entries, and a
  // reader stops at `count`.
  uint64_t capacity;  // entries the block has room for (the writer's own)
  uint8_t reserved[16];
};

// Change kinds.
enum : uint8_t { DELTA_ADDED = 1, DELTA_REMOVED = 2, DELTA_CHANGED = 3 };

struct OS_DETAILS {
  DELTA_TEXT OSName;
  DELTA_TEXT OSVersion;
  // This single byte at offset 80 puts the next text slot at 81, so the pointers in it are not
  // 8-byte aligned. Read such fields through the packed struct or with memcpy, not through a plain
  // uint64_t* or char**.
  uint8_t OSServicePack;
  DELTA_TEXT OSSystemType;
  DELTA_TEXT OSManufacturer;
  uint16_t PlatformID;
  uint16_t OSID;
  DELTA_TEXT OSPartialKey;
  uint8_t mark;
};

// With the one-byte mark in front, the text slots start at 1, 41, 81 and 121. The position of mark
// differs between the structs, so generic code can't find it at a common offset.
struct BIOS_DETAILS {
  uint8_t mark;
  DELTA_TEXT BIOSDate;
  DELTA_TEXT BIOSVersion;
  DELTA_TEXT BIOSManufacturer;
  DELTA_TEXT BIOSSerialNo;
};

struct PROCESSOR_DETAILS {
  uint8_t ProcessorCoreCount;
  uint8_t ProcessorLogicalCoreCount;
  DELTA_TEXT ProcessorName;
  DELTA_TEXT ProcessorFrequency;
  DELTA_TEXT ProcessorManufacturer;
  DELTA_TEXT ProcessorVersion;
  uint8_t mark;
};

// Of the six structs behind CLIENT_SYS_INFO, this is the one with a change kind of its own.
struct MBOARD_DETAILS {
  uint8_t changeKind;
  uint8_t mark;
  DELTA_TEXT MBoardManufacturer;
  DELTA_TEXT MBoardModel;
  DELTA_TEXT MBoardName;
  DELTA_TEXT MBoardSerial;
};

struct RAM_DETAILS {
  uint8_t mark;
  uint64_t PhysicalMemorySize;
  uint64_t VirtualMemorySize;
};

struct SYS_MISC_INFO {
  DELTA_TEXT SystemModel;
  DELTA_TEXT SystemManufacturer;
  DELTA_TEXT ComputerName;
  DELTA_TEXT DomainName;
};

// Holds pointers, not the structs themselves, so each part is a separate object that has to be
// released after the text slots inside it.
struct CLIENT_SYS_INFO {
  OS_DETAILS* os;
  BIOS_DETAILS* bios;
  PROCESSOR_DETAILS* processor;
  MBOARD_DETAILS* mboard;
  RAM_DETAILS* ram;
  SYS_MISC_INFO* misc;
};

struct PROGRAM_RECORD {
  DELTA_TEXT Name;
  DELTA_TEXT Publisher;
  DELTA_TEXT PartialKey;
  int32_t LicenseStatus;
  int64_t InstalledDate;
  uint64_t ProgramSize;
  int32_t Version1;
  int32_t Version2;
  int32_t Version3;
  int32_t Version4;
  uint8_t changeKind;
  uint8_t mark;
};

struct USER_RECORD {
  DELTA_TEXT UserName;
  uint32_t AccountType;
  int64_t LastLogonTime;
  uint8_t AccountStatus;
  // Takes offsets 53 to 60, which keeps changeKind at 61 and mark at 62.
  uint8_t reserved[8];  // always zero
  uint8_t changeKind;
  uint8_t mark;
};

struct PRINTER_RECORD {
  DELTA_TEXT Name;
  DELTA_TEXT Location;
  uint8_t changeKind;
  uint8_t mark;
};

// One entry type serves four kinds of device. Type tells them apart, so the same Name under two
// Type values means two different entries.
struct ADAPTER_RECORD {
  uint8_t changeKind;
  uint8_t mark;
  DELTA_TEXT Name;
  int32_t Type;  // 0 video, 1 audio, 2 optical drive, 3 monitor
};

struct USB_RECORD {
  DELTA_TEXT DriveLetter;
  DELTA_TEXT SerialNumber;
  DELTA_TEXT ProductName;
  DELTA_TEXT VendorName;
  uint32_t VendorId;
  uint32_t ProductID;
  int64_t StorageCapacity;
  uint8_t changeKind;
  uint8_t mark;
};

struct NET_ADAPTER_RECORD {
  DELTA_TEXT Name;
  DELTA_TEXT Description;
  DELTA_TEXT MacAddress;
  uint8_t IsTunnelAdapter;
  uint8_t DHCPEnabled;
  uint8_t AutoConfigure;
  uint8_t NetBiosOverTcpip;
  // The eight lists are embedded, not pointed to, and take 8 * 48 = 384 bytes from offset 124 to
  // 508. Each entry is a text slot owning its own block, so a list's texts must be released before
  // its entries.
  DELTA_LIST IPv4Address;  // each list holds DELTA_TEXT entries
  DELTA_LIST IPv6Address;
  DELTA_LIST SubnetMask;
  DELTA_LIST IPv4GateWay;
  DELTA_LIST IPv6GateWay;
  DELTA_LIST IPv4DnsServer;
  DELTA_LIST IPv6DnsServer;
  DELTA_LIST WinsServer;
  uint8_t changeKind;
  uint8_t mark;
};

// Has neither change kind nor mark: a difference in a volume can only be told through the
// changeKind of the DISK_RECORD that holds it.
struct VOLUME_RECORD {
  uint8_t IsVolEncrypted;
  DELTA_TEXT VolumeName;
  DELTA_TEXT FileSystem;
  uint32_t MediaType;  // 11 removable, 12 fixed
  uint64_t TotalSize;
  uint64_t FreeSpace;
};

struct DISK_RECORD {
  uint32_t DiskNumber;
  DELTA_LIST Volumes;  // VOLUME_RECORD entries
  uint8_t changeKind;
};

// Wraps the disk list because the totals and the mark belong to the disks as a whole. Releasing it
// goes from the inside out: volume texts, each Volumes block, then the disks block.
struct DISK_LIST {
  uint8_t mark;
  int64_t previousTotal;  // fixed-media total as stored before the pass
  int64_t currentTotal;   // fixed-media total found now
  DELTA_LIST disks;       // DISK_RECORD entries
};

struct ASSET_DATA_DELTA {
  DELTA_TEXT unused;
  int64_t enumerationTime;
  DELTA_TEXT userName;
  DELTA_TEXT computerName;
  int64_t systemStartTime;
  int64_t systemLastShutDownTime;
  // From here on the root holds eight pointers. A list is thus two steps away: `users` leads to
  // the DELTA_LIST, and its `entries` to the records.
  CLIENT_SYS_INFO* sysInfo;
  DELTA_LIST* users;  // USER_RECORD entries
  DISK_LIST* disks;
  DELTA_LIST* adapters;     // ADAPTER_RECORD entries
  DELTA_LIST* printers;     // PRINTER_RECORD entries
  DELTA_LIST* usbDevices;   // USB_RECORD entries
  DELTA_LIST* netAdapters;  // NET_ADAPTER_RECORD entries
  DELTA_LIST* programs;     // PROGRAM_RECORD entries
};

#pragma pack(pop)

// Pointers sit inside the slots and the root, so a 4-byte pointer would move nearly every offset
// checked below.
static_assert(sizeof(void*) == 8, "the change set is laid out for 64-bit builds");
// Only the sizes are checked here. The order of the fields within a slot rests on the declarations
// above, and swapping two 8-byte fields would still compile.
static_assert(sizeof(DELTA_TEXT) == 40 && sizeof(DELTA_LIST) == 48);

static_assert(offsetof(OS_DETAILS, OSVersion) == 40 && offsetof(OS_DETAILS, OSServicePack) == 80);
static_assert(offsetof(OS_DETAILS, OSSystemType) == 81 && offsetof(OS_DETAILS, OSManufacturer) == 121);
static_assert(offsetof(OS_DETAILS, PlatformID) == 161 && offsetof(OS_DETAILS, OSID) == 163);
static_assert(offsetof(OS_DETAILS, OSPartialKey) == 165 && offsetof(OS_DETAILS, mark) == 205);
static_assert(sizeof(OS_DETAILS) == 206);

static_assert(offsetof(BIOS_DETAILS, BIOSDate) == 1 && offsetof(BIOS_DETAILS, BIOSVersion) == 41);
static_assert(offsetof(BIOS_DETAILS, BIOSManufacturer) == 81 && offsetof(BIOS_DETAILS, BIOSSerialNo) == 121);
static_assert(sizeof(BIOS_DETAILS) == 161);

static_assert(offsetof(PROCESSOR_DETAILS, ProcessorName) == 2 && offsetof(PROCESSOR_DETAILS, ProcessorFrequency) == 42);
static_assert(offsetof(PROCESSOR_DETAILS, ProcessorManufacturer) == 82);
static_assert(offsetof(PROCESSOR_DETAILS, ProcessorVersion) == 122 && offsetof(PROCESSOR_DETAILS, mark) == 162);
static_assert(sizeof(PROCESSOR_DETAILS) == 163);

static_assert(offsetof(MBOARD_DETAILS, mark) == 1 && offsetof(MBOARD_DETAILS, MBoardManufacturer) == 2);
static_assert(offsetof(MBOARD_DETAILS, MBoardModel) == 42 && offsetof(MBOARD_DETAILS, MBoardName) == 82);
static_assert(offsetof(MBOARD_DETAILS, MBoardSerial) == 122 && sizeof(MBOARD_DETAILS) == 162);

static_assert(offsetof(RAM_DETAILS, PhysicalMemorySize) == 1 && offsetof(RAM_DETAILS, VirtualMemorySize) == 9);
static_assert(sizeof(RAM_DETAILS) == 17);

static_assert(offsetof(SYS_MISC_INFO, SystemManufacturer) == 40 && offsetof(SYS_MISC_INFO, ComputerName) == 80);
static_assert(offsetof(SYS_MISC_INFO, DomainName) == 120 && sizeof(SYS_MISC_INFO) == 160);

// The offset of `misc` and the size fix the number of pointers, not the order of the first five,
// which the declaration alone keeps.
static_assert(sizeof(CLIENT_SYS_INFO) == 48 && offsetof(CLIENT_SYS_INFO, misc) == 40);

static_assert(offsetof(PROGRAM_RECORD, Publisher) == 40 && offsetof(PROGRAM_RECORD, PartialKey) == 80);
static_assert(offsetof(PROGRAM_RECORD, LicenseStatus) == 120 && offsetof(PROGRAM_RECORD, InstalledDate) == 124);
static_assert(offsetof(PROGRAM_RECORD, ProgramSize) == 132 && offsetof(PROGRAM_RECORD, Version1) == 140);
static_assert(offsetof(PROGRAM_RECORD, Version2) == 144 && offsetof(PROGRAM_RECORD, Version3) == 148);
static_assert(offsetof(PROGRAM_RECORD, Version4) == 152 && offsetof(PROGRAM_RECORD, changeKind) == 156);
static_assert(offsetof(PROGRAM_RECORD, mark) == 157 && sizeof(PROGRAM_RECORD) == 158);

static_assert(offsetof(USER_RECORD, AccountType) == 40 && offsetof(USER_RECORD, LastLogonTime) == 44);
static_assert(offsetof(USER_RECORD, AccountStatus) == 52 && offsetof(USER_RECORD, reserved) == 53);
static_assert(offsetof(USER_RECORD, changeKind) == 61 && offsetof(USER_RECORD, mark) == 62);
static_assert(sizeof(USER_RECORD) == 63);

static_assert(offsetof(PRINTER_RECORD, Location) == 40 && offsetof(PRINTER_RECORD, changeKind) == 80);
static_assert(offsetof(PRINTER_RECORD, mark) == 81 && sizeof(PRINTER_RECORD) == 82);

static_assert(offsetof(ADAPTER_RECORD, mark) == 1 && offsetof(ADAPTER_RECORD, Name) == 2);
static_assert(offsetof(ADAPTER_RECORD, Type) == 42 && sizeof(ADAPTER_RECORD) == 46);

static_assert(offsetof(USB_RECORD, SerialNumber) == 40 && offsetof(USB_RECORD, ProductName) == 80);
static_assert(offsetof(USB_RECORD, VendorName) == 120 && offsetof(USB_RECORD, VendorId) == 160);
static_assert(offsetof(USB_RECORD, ProductID) == 164 && offsetof(USB_RECORD, StorageCapacity) == 168);
static_assert(offsetof(USB_RECORD, changeKind) == 176 && offsetof(USB_RECORD, mark) == 177);
static_assert(sizeof(USB_RECORD) == 178);

static_assert(offsetof(NET_ADAPTER_RECORD, Description) == 40 && offsetof(NET_ADAPTER_RECORD, MacAddress) == 80);
static_assert(offsetof(NET_ADAPTER_RECORD, IsTunnelAdapter) == 120 && offsetof(NET_ADAPTER_RECORD, DHCPEnabled) == 121);
static_assert(offsetof(NET_ADAPTER_RECORD, AutoConfigure) == 122);
static_assert(offsetof(NET_ADAPTER_RECORD, NetBiosOverTcpip) == 123);
// WinsServer is the eighth list, so 124 + 7 * 48 = 460. The six lists between the two checked here
// have equal sizes, so their order is likewise kept by the declaration alone.
static_assert(offsetof(NET_ADAPTER_RECORD, IPv4Address) == 124 && offsetof(NET_ADAPTER_RECORD, WinsServer) == 460);
static_assert(offsetof(NET_ADAPTER_RECORD, changeKind) == 508 && offsetof(NET_ADAPTER_RECORD, mark) == 509);
static_assert(sizeof(NET_ADAPTER_RECORD) == 510);

static_assert(offsetof(VOLUME_RECORD, VolumeName) == 1 && offsetof(VOLUME_RECORD, FileSystem) == 41);
static_assert(offsetof(VOLUME_RECORD, MediaType) == 81 && offsetof(VOLUME_RECORD, TotalSize) == 85);
static_assert(offsetof(VOLUME_RECORD, FreeSpace) == 93 && sizeof(VOLUME_RECORD) == 101);

static_assert(offsetof(DISK_RECORD, Volumes) == 4 && offsetof(DISK_RECORD, changeKind) == 52);
// 4 + 48 + 1 = 53 is also the step between disks in DISK_LIST, as 101 is between volumes.
static_assert(sizeof(DISK_RECORD) == 53);

static_assert(offsetof(DISK_LIST, previousTotal) == 1 && offsetof(DISK_LIST, currentTotal) == 9);
static_assert(offsetof(DISK_LIST, disks) == 17 && sizeof(DISK_LIST) == 65);

static_assert(offsetof(ASSET_DATA_DELTA, enumerationTime) == 40 && offsetof(ASSET_DATA_DELTA, userName) == 48);
static_assert(offsetof(ASSET_DATA_DELTA, computerName) == 88 && offsetof(ASSET_DATA_DELTA, systemStartTime) == 128);
static_assert(offsetof(ASSET_DATA_DELTA, systemLastShutDownTime) == 136);
static_assert(offsetof(ASSET_DATA_DELTA, sysInfo) == 144 && offsetof(ASSET_DATA_DELTA, users) == 152);
static_assert(offsetof(ASSET_DATA_DELTA, disks) == 160 && offsetof(ASSET_DATA_DELTA, adapters) == 168);
static_assert(offsetof(ASSET_DATA_DELTA, printers) == 176 && offsetof(ASSET_DATA_DELTA, usbDevices) == 184);
static_assert(offsetof(ASSET_DATA_DELTA, netAdapters) == 192 && offsetof(ASSET_DATA_DELTA, programs) == 200);
// 144 bytes of inline fields plus eight pointers of 8 bytes make 208. A new field at the end
// changes this size even though no older offset moves.
static_assert(sizeof(ASSET_DATA_DELTA) == 208);
