/*
 * Holds the fixed table of Windows identities and the lookups on it. FindProfile scans the table
 * by name and returns a pointer into it, while Profiles hands out the table itself, so callers
 * share one read-only copy. The remaining functions turn a row's architecture and product type
 * into registry texts or a yes/no answer. The table is filled during static initialization, so
 * code in another file must not use it from its own static initializers.
 */
#include "tools/sysroot/profiles.h"

#include "platform/sysinfo/version.h"

namespace sysroot {

namespace {

constexpr BYTE kWork = VER_NT_WORKSTATION;
constexpr BYTE kServer = VER_NT_SERVER;
// Used by one row only, win2016-std-x64-domaincontroller, for which ProductTypeName gives
// LanmanNT.
constexpr BYTE kDc = VER_NT_DOMAIN_CONTROLLER;

// Suite masks as the editions report them: workstations from XP on are single-user terminal
// machines, servers run terminal services in administration mode.
constexpr WORD kWs = VER_SUITE_SINGLEUSERTS;
// The personal bit is what sets the two home rows apart from the professional ones: 0x100 | 0x200
// gives 0x300.
constexpr WORD kHome = VER_SUITE_SINGLEUSERTS | VER_SUITE_PERSONAL;
// The base of the server masks below, 0x10 | 0x100 = 0x110. A bit added here reaches the
// enterprise, datacenter and web rows too.
constexpr WORD kSrv = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
constexpr WORD kEnt = kSrv | VER_SUITE_ENTERPRISE;
// Carries the enterprise bit as well, so a test for that bit alone also matches Datacenter (0x110
// | 0x80 | 0x02 = 0x192). Code that tells the two apart has to look at the datacenter bit.
constexpr WORD kDatacenter = kSrv | VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE;
// The web edition is marked by the blade bit: 0x110 | 0x400 = 0x510.
constexpr WORD kWeb = kSrv | VER_SUITE_BLADE;

// The updates that let Windows 7 and Server 2008 R2 verify SHA-2 code signatures: the machines of
// those profiles are kept up to date.
const std::vector<const wchar_t*> kSha2Updates = {L"KB4474419", L"KB4490628"};

// An explicit empty list for a row that has to name its file system: the row's values are
// positional, so the updates cannot be skipped to reach the last field. Like kSha2Updates it must
// stay above kProfiles, because objects in one file are initialized in the order they are defined
// and the rows copy these lists.
const std::vector<const wchar_t*> kNoUpdates;

// Values are matched to the fields of Profile by position, so a field added or moved there means
// changing the rows in step; two swapped numbers of the same type would still compile. A row that
// stops after the PAE flag gets no updates and NTFS. Names must be unique, since a lookup stops at
// the first match. The R2 flag is set for the two Server 2003 R2 rows alone: Server 2008 R2 and
// 2012 R2 leave it false and differ by version and product name. The PAE flag is false in the Ia64
// and Arm64 rows only.
const std::vector<Profile> kProfiles = {
    // name, product name, major, minor, build, ubr, edition id, product type, sp major, sp minor, suite,
    // architecture, product info, R2, PAE[, updates, file system of drive C]
    {"win10-pro-x64", L"Windows 10 Pro", 10, 0, 19045, 3803, L"Professional", kWork, 0, 0, kWs, Arch::Amd64,
     PRODUCT_PROFESSIONAL, false, true},
    {"winxp-home-x86", L"Microsoft Windows XP", 5, 1, 2600, 0, L"", kWork, 3, 0, kHome, Arch::X86, PRODUCT_UNDEFINED,
     false, true},
    {"winxp-pro-x86", L"Microsoft Windows XP", 5, 1, 2600, 0, L"", kWork, 3, 0, kWs, Arch::X86, PRODUCT_UNDEFINED,
     false, true},
    // An XP machine installed on a FAT32 drive: no file access lists to grant.
    {"winxp-pro-x86-fat32", L"Microsoft Windows XP", 5, 1, 2600, 0, L"", kWork, 3, 0, kWs, Arch::X86, PRODUCT_UNDEFINED,
     false, true, kNoUpdates, L"FAT32"},
    {"winxp-pro-x64", L"Microsoft Windows XP", 5, 2, 3790, 0, L"", kWork, 2, 0, kWs, Arch::Amd64, PRODUCT_UNDEFINED,
     false, true},
    {"winxp-64bit-ia64", L"Microsoft Windows XP", 5, 2, 3790, 0, L"", kWork, 0, 0, kWs, Arch::Ia64, PRODUCT_UNDEFINED,
     false, false},
    {"win2003-std-x86", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kSrv, Arch::X86,
     PRODUCT_UNDEFINED, false, true},
    {"win2003-ent-x86", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kEnt, Arch::X86,
     PRODUCT_UNDEFINED, false, true},
    {"win2003-datacenter-x86", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kDatacenter,
     Arch::X86, PRODUCT_UNDEFINED, false, true},
    {"win2003-web-x86", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kWeb, Arch::X86,
     PRODUCT_UNDEFINED, false, true},
    {"win2003-std-x64", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kSrv, Arch::Amd64,
     PRODUCT_UNDEFINED, false, true},
    {"win2003-ent-x64", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kEnt, Arch::Amd64,
     PRODUCT_UNDEFINED, false, true},
    {"win2003-datacenter-x64", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kDatacenter,
     Arch::Amd64, PRODUCT_UNDEFINED, false, true},
    {"win2003-ent-ia64", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kEnt, Arch::Ia64,
     PRODUCT_UNDEFINED, false, false},
    {"win2003-datacenter-ia64", L"Microsoft Windows Server 2003", 5, 2, 3790, 0, L"", kServer, 2, 0, kDatacenter,
     Arch::Ia64, PRODUCT_UNDEFINED, false, false},
    {"win2003r2-std-x86", L"Microsoft Windows Server 2003 R2", 5, 2, 3790, 0, L"", kServer, 2, 0, kSrv, Arch::X86,
     PRODUCT_UNDEFINED, true, true},
    {"win2003r2-std-x64", L"Microsoft Windows Server 2003 R2", 5, 2, 3790, 0, L"", kServer, 2, 0, kSrv, Arch::Amd64,
     PRODUCT_UNDEFINED, true, true},
    {"winvista-business-x86", L"Windows Vista Business", 6, 0, 6002, 0, L"Business", kWork, 2, 0, kWs, Arch::X86,
     PRODUCT_BUSINESS, false, true},
    {"winvista-ultimate-x64", L"Windows Vista Ultimate", 6, 0, 6002, 0, L"Ultimate", kWork, 2, 0, kWs, Arch::Amd64,
     PRODUCT_ULTIMATE, false, true},
    {"win2008-std-x86", L"Windows Server 2008 Standard", 6, 0, 6002, 0, L"ServerStandard", kServer, 2, 0, kSrv,
     Arch::X86, PRODUCT_STANDARD_SERVER, false, true},
    {"win2008-ent-x64", L"Windows Server 2008 Enterprise", 6, 0, 6002, 0, L"ServerEnterprise", kServer, 2, 0, kEnt,
     Arch::Amd64, PRODUCT_ENTERPRISE_SERVER, false, true},
    {"win7-pro-x86", L"Windows 7 Professional", 6, 1, 7601, 0, L"Professional", kWork, 1, 0, kWs, Arch::X86,
     PRODUCT_PROFESSIONAL, false, true, kSha2Updates},
    {"win7-pro-x64", L"Windows 7 Professional", 6, 1, 7601, 0, L"Professional", kWork, 1, 0, kWs, Arch::Amd64,
     PRODUCT_PROFESSIONAL, false, true, kSha2Updates},
    {"win2008r2-std-x64", L"Windows Server 2008 R2 Standard", 6, 1, 7601, 0, L"ServerStandard", kServer, 1, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true, kSha2Updates},
    {"sbs2011-essentials-x64", L"Windows Small Business Server 2011 Essentials", 6, 1, 7601, 0, L"ServerSolution",
     kServer, 1, 0, kSrv, Arch::Amd64, PRODUCT_SB_SOLUTION_SERVER, false, true},
    {"win8-pro-x86", L"Windows 8 Pro", 6, 2, 9200, 0, L"Professional", kWork, 0, 0, kWs, Arch::X86,
     PRODUCT_PROFESSIONAL, false, true},
    {"win8-pro-x64", L"Windows 8 Pro", 6, 2, 9200, 0, L"Professional", kWork, 0, 0, kWs, Arch::Amd64,
     PRODUCT_PROFESSIONAL, false, true},
    {"win2012-std-x64", L"Windows Server 2012 Standard", 6, 2, 9200, 0, L"ServerStandard", kServer, 0, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win81-pro-x86", L"Windows 8.1 Pro", 6, 3, 9600, 0, L"Professional", kWork, 0, 0, kWs, Arch::X86,
     PRODUCT_PROFESSIONAL, false, true},
    {"win81-pro-x64", L"Windows 8.1 Pro", 6, 3, 9600, 0, L"Professional", kWork, 0, 0, kWs, Arch::Amd64,
     PRODUCT_PROFESSIONAL, false, true},
    {"win2012r2-std-x64", L"Windows Server 2012 R2 Standard", 6, 3, 9600, 0, L"ServerStandard", kServer, 0, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win10-home-x86", L"Windows 10 Home", 10, 0, 19045, 3803, L"Core", kWork, 0, 0, kHome, Arch::X86, PRODUCT_CORE,
     false, true},
    {"win10-ent-x64", L"Windows 10 Enterprise", 10, 0, 19045, 3803, L"Enterprise", kWork, 0, 0, kWs, Arch::Amd64,
     PRODUCT_ENTERPRISE, false, true},
    {"win10-pro-arm64", L"Windows 10 Pro", 10, 0, 19045, 3803, L"Professional", kWork, 0, 0, kWs, Arch::Arm64,
     PRODUCT_PROFESSIONAL, false, false},
    {"win2016-std-x64", L"Windows Server 2016 Standard", 10, 0, 14393, 6167, L"ServerStandard", kServer, 0, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win2016-std-x64-domaincontroller", L"Windows Server 2016 Standard", 10, 0, 14393, 6167, L"ServerStandard", kDc, 0,
     0, kSrv, Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win2019-std-x64", L"Windows Server 2019 Standard", 10, 0, 17763, 5122, L"ServerStandard", kServer, 0, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win2019-datacenter-x64", L"Windows Server 2019 Datacenter", 10, 0, 17763, 5122, L"ServerDatacenter", kServer, 0,
     0, kDatacenter, Arch::Amd64, PRODUCT_DATACENTER_SERVER, false, true},
    {"win2022-std-x64", L"Windows Server 2022 Standard", 10, 0, 20348, 2113, L"ServerStandard", kServer, 0, 0, kSrv,
     Arch::Amd64, PRODUCT_STANDARD_SERVER, false, true},
    {"win11-pro-x64", L"Windows 11 Pro", 10, 0, 22631, 2861, L"Professional", kWork, 0, 0, kWs, Arch::Amd64,
     PRODUCT_PROFESSIONAL, false, true},
    {"win11-pro-arm64", L"Windows 11 Pro", 10, 0, 22631, 2861, L"Professional", kWork, 0, 0, kWs, Arch::Arm64,
     PRODUCT_PROFESSIONAL, false, false},
};

}  // namespace

// Returns a reference, not a copy; the vector is const, so its elements do not move and pointers
// to them stay valid while the program runs.
const std::vector<Profile>& Profiles() { return kProfiles; }

const Profile* FindProfile(const std::string& name) {
  for (const auto& p : kProfiles) {
    // The std::string on the left makes this a comparison of the characters, not of two pointers.
    // Case counts, so "WIN10-PRO-X64" finds nothing.
    if (name == p.name) return &p;
  }
  return nullptr;
}

const wchar_t* ArchitectureName(Arch arch) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when Arch grows.
  switch (arch) {
    case Arch::X86:
      return L"x86";
    case Arch::Amd64:
      return L"AMD64";
    case Arch::Arm64:
      return L"ARM64";
    case Arch::Ia64:
      return L"IA64";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return L"AMD64";
}

const wchar_t* ProductTypeName(BYTE productType) {
  switch (productType) {
    case VER_NT_DOMAIN_CONTROLLER:
      return L"LanmanNT";
    case VER_NT_SERVER:
      return L"ServerNT";
    // Workstations come through here, and so does a number that is none of the three product
    // types.
    default:
      return L"WinNT";
  }
}

// Defined by exclusion: an architecture added to Arch counts as 64-bit until this line says
// otherwise, and MakeFolders then creates SysWOW64 for it.
bool Is64Bit(Arch arch) { return arch != Arch::X86; }

}  // namespace sysroot
