// File access lists kept in the registry store, volume facts, and the list and descriptor
// building blocks a program uses to change a file's access list.
#include "platform/security/filesec.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace {

// One value per file lives under this key: its name is the file's Windows path and its data a
// self-relative descriptor stored as REG_BINARY.
constexpr const wchar_t* kStoreKey = L"SYSTEM\\SimulatedMachine\\FileSecurity";
// Holds one subkey per drive letter, and the FileSystem string in it names the file system
// reported for that drive.
constexpr const wchar_t* kVolumesKey = L"SYSTEM\\SimulatedMachine\\Volumes";
constexpr size_t kSidHeader = 8;
// What precedes the SID in an access-allowed entry: the header and the access mask.
constexpr size_t kAceFixed = sizeof(ACE_HEADER) + sizeof(DWORD);
// The control bits a caller may change through SetSecurityDescriptorControl, and the ones that
// SelfRelative carries over into the stored form.
constexpr WORD kInheritanceControl = SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;

// Always returns FALSE, so a caller can set the last error and leave in a single statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The second byte of a SID is its count of sub-authorities, four bytes each, so the
// administrators' SID with two of them takes 8 + 8 = 16 bytes. It reads the count as it stands, so
// a SID from a caller has to pass ValidSid first.
size_t SidBytes(const void* sid) { return kSidHeader + 4u * static_cast<const BYTE*>(sid)[1]; }

bool ValidSid(const void* sid) {
  if (sid == nullptr) return false;
  const auto* p = static_cast<const BYTE*>(sid);
  // The limit on the count also bounds SidBytes: with at most 15 sub-authorities a SID is no
  // longer than 68 bytes.
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> subAuthorities) {
  std::vector<BYTE> sid(kSidHeader + 4u * subAuthorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subAuthorities.size());
  // The authority is a six-byte number in bytes 2 to 7, highest byte first. Values up to 255 fit
  // in the last byte, and the others stay zero from the vector's construction.
  sid[7] = authority;
  size_t at = kSidHeader;
  for (DWORD s : subAuthorities) {
    std::memcpy(&sid[at], &s, 4);
    at += 4;
  }
  return sid;
}

// The SIDs made here and in the next two functions are S-1-1-0, S-1-5-18 and S-1-5-32-544 in the
// usual notation.
std::vector<BYTE> WorldSid() { return MakeSid(1, {0}); }
std::vector<BYTE> SystemSid() { return MakeSid(5, {18}); }
std::vector<BYTE> AdministratorsSid() { return MakeSid(5, {32, 544}); }

// Bytes of the list that its entries fill, or 0 when the list is malformed.
size_t AclBytesInUse(const ACL* acl) {
  // An empty list still fills its own header, so a well-formed list never yields 0 and callers can
  // take 0 to mean malformed.
  size_t at = sizeof(ACL);
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return 0;
    ACE_HEADER header{};
    // Entries can have any length that fits, so the next one may start unaligned. The header is
    // copied out and not read through a cast pointer.
    std::memcpy(&header, base + at, sizeof(header));
    // An entry smaller than its header is refused, as one of size zero would keep the walk on the
    // same spot.
    if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize) return 0;
    at += header.AceSize;
  }
  return at;
}

// The descriptor's control and DACL, from either form.
bool ReadDescriptor(PSECURITY_DESCRIPTOR descriptor, WORD* control, const ACL** dacl) {
  const auto* d = static_cast<const BYTE*>(descriptor);
  if (d == nullptr || d[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  // Revision and control sit at the same offsets in both forms of a descriptor, so they can be
  // read before the form is known.
  std::memcpy(control, d + 2, sizeof(WORD));
  *dacl = nullptr;
  // Without this flag the DACL field has no meaning. With it, a null pointer is a null list, and
  // the control word is what tells the two cases apart for the caller.
  if (!(*control & SE_DACL_PRESENT)) return true;
  // In this form the DACL is given as an offset from the start of the descriptor, and in the
  // absolute form as a pointer. Offset 0 stands for a null list.
  if (*control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE relative{};
    std::memcpy(&relative, d, sizeof(relative));
    if (relative.Dacl != 0) *dacl = reinterpret_cast<const ACL*>(d + relative.Dacl);
  } else {
    *dacl = static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Dacl;
  }
  return true;
}

// A self-relative descriptor holding only a control and a DACL (none: no list, or a null list).
std::vector<BYTE> SelfRelative(WORD control, const ACL* dacl) {
  // The caller must have checked the list, as a malformed one counts as 0 bytes here and leaves no
  // room for the header that is patched below.
  const size_t aclBytes = dacl != nullptr ? AclBytesInUse(dacl) : 0;
  std::vector<BYTE> bytes(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + aclBytes);
  SECURITY_DESCRIPTOR_RELATIVE header{};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  // Owner, group and SACL are not kept, so their flags must not survive either. The self-relative
  // flag is always set because the list follows the header at an offset.
  header.Control = static_cast<WORD>((control & (SE_DACL_PRESENT | kInheritanceControl)) | SE_SELF_RELATIVE);
  if (dacl != nullptr) {
    header.Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    std::memcpy(&bytes[header.Dacl], dacl, aclBytes);
    ACL stored{};
    std::memcpy(&stored, &bytes[header.Dacl], sizeof(stored));
    stored.AclSize = static_cast<WORD>(aclBytes);  // the free space is not kept
    std::memcpy(&bytes[header.Dacl], &stored, sizeof(stored));
  }
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

// What a file that was never given a list has: the system and administrators, full access,
// inherited from the drive (folders pass it on to what they hold).
std::vector<BYTE> DefaultDescriptor(bool folder) {
  // Scratch room, well above need: an 8-byte list header, 20 bytes for the system entry and 24 for
  // the administrators' make 52. SelfRelative then keeps just those 52.
  std::vector<BYTE> acl(512);
  auto* list = reinterpret_cast<PACL>(acl.data());
  InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION);
  const DWORD flags = INHERITED_ACE | (folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);
  std::vector<BYTE> system = SystemSid(), admins = AdministratorsSid();
  AddAccessAllowedAceEx(list, ACL_REVISION, flags, FILE_ALL_ACCESS, system.data());
  AddAccessAllowedAceEx(list, ACL_REVISION, flags, FILE_ALL_ACCESS, admins.data());
  return SelfRelative(SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED, list);
}

// The store's name of a file: its Windows path as the host spells it now.
bool StoreName(LPCWSTR path, std::wstring* name, DWORD* attributes) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER) != FALSE;
  *attributes = GetFileAttributesW(path);
  if (*attributes == INVALID_FILE_ATTRIBUTES) return false;
  std::string host;
  if (!plat::MapPath(path, host)) return false;
  *name = plat::HostToWindowsPath(host);
  while (name->size() > 3 && name->back() == L'\\') name->pop_back();
  return true;
}

// Maps each character on its own, so the length never changes. LookupAccountNameW relies on the
// upper-case result when it compares with its upper-case names.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

bool SameName(const wchar_t* a, const wchar_t* b) { return Upper(a) == Upper(b); }

}  // namespace

extern "C" BOOL GetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                                 LPDWORD lengthNeeded) {
  // The comparison is for equality, so a request that combines the DACL with any other part is
  // refused and not answered in part.
  if (lengthNeeded == nullptr || information != DACL_SECURITY_INFORMATION) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring name;
  DWORD attributes = 0;
  if (!StoreName(path, &name, &attributes)) return FALSE;
  std::vector<BYTE> bytes(64 * 1024);
  DWORD size = static_cast<DWORD>(bytes.size());
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kStoreKey, name.c_str(), RRF_RT_REG_BINARY, &type, bytes.data(), &size) ==
      ERROR_SUCCESS) {
    bytes.resize(size);
  } else {
    // A file without a stored list reads as if it had the default one. Nothing is written, so the
    // store holds only lists set explicitly.
    bytes = DefaultDescriptor((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  }
  *lengthNeeded = static_cast<DWORD>(bytes.size());
  // The size has already been handed out, so a first call with no buffer fails with this error but
  // tells the caller how much to allocate.
  if (descriptor == nullptr || length < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(descriptor, bytes.data(), bytes.size());
  return TRUE;
}

extern "C" BOOL SetFileSecurityW(LPCWSTR path, DWORD information, PSECURITY_DESCRIPTOR descriptor) {
  if (information != DACL_SECURITY_INFORMATION || descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  WORD control = 0;
  const ACL* dacl = nullptr;
  if (!ReadDescriptor(descriptor, &control, &dacl)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // A null list is accepted, while one that is there must have the supported revision and entries
  // that fit. This has to come before SelfRelative, which depends on a well-formed list.
  if (dacl != nullptr && (dacl->AclRevision != ACL_REVISION || AclBytesInUse(dacl) == 0)) {
    return Fail(ERROR_INVALID_ACL);
  }
  std::wstring name;
  DWORD attributes = 0;
  if (!StoreName(path, &name, &attributes)) return FALSE;
  const std::vector<BYTE> bytes = SelfRelative(control, dacl);
  HKEY key = nullptr;
  // Creates the key on first use and opens it afterwards, so no separate setup of the store is
  // needed.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

extern "C" BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameChars, LPDWORD serialNumber,
                                      LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                                      DWORD fileSystemNameChars) {
  if (rootPath == nullptr || !std::iswalpha(static_cast<wint_t>(rootPath[0])) || rootPath[1] != L':' ||
      rootPath[2] != L'\\' || rootPath[3] != L'\0') {
    return Fail(ERROR_INVALID_NAME);
  }
  if (GetFileAttributesW(rootPath) == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_PATH_NOT_FOUND);
  const wchar_t letter[2] = {static_cast<wchar_t>(std::towupper(static_cast<wint_t>(rootPath[0]))), L'\0'};
  WCHAR system[32] = L"NTFS";
  DWORD bytes = sizeof(system);
  const std::wstring key = std::wstring(kVolumesKey) + L"\\" + letter;
  // A missing value, one of another type, or a name that does not fit into 32 characters with its
  // terminator leads to NTFS. On success the typed read guarantees the terminator that wcslen and
  // wcscpy need.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"FileSystem", RRF_RT_REG_SZ, nullptr, system, &bytes) !=
      ERROR_SUCCESS) {
    std::wcscpy(system, L"NTFS");
  }
  if (volumeName != nullptr) {
    if (volumeNameChars < 1) return Fail(ERROR_BAD_LENGTH);
    volumeName[0] = L'\0';
  }
  if (fileSystemName != nullptr) {
    // The length leaves out the terminator, so room equal to it is still one character short: NTFS
    // needs 5.
    if (fileSystemNameChars <= std::wcslen(system)) return Fail(ERROR_BAD_LENGTH);
    std::wcscpy(fileSystemName, system);
  }
  // The number depends on the drive letter alone, so it stays the same between calls and differs
  // between drives. Drive C gives 0x5A1D0043.
  if (serialNumber != nullptr) *serialNumber = 0x5A1D0000u | static_cast<DWORD>(letter[0]);
  if (maxComponentLength != nullptr) *maxComponentLength = 255;
  if (fileSystemFlags != nullptr) {
    *fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (SameName(system, L"NTFS")) *fileSystemFlags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
  }
  return TRUE;
}

extern "C" BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  // The size is kept in a 16-bit field, hence the upper limit. It is later rounded down to a
  // multiple of four, so 514 bytes give a list of 512.
  if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(length & ~3u);
  return TRUE;
}

// Inserts one or more packed entries before position startIndex. Every check is made before the
// first write, so a call that fails leaves the list as it was.
extern "C" BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD listLength) {
  if (acl == nullptr || aceList == nullptr || revision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
  const size_t used = AclBytesInUse(acl);
  if (used == 0) return Fail(ERROR_INVALID_ACL);
  // Count and check the entries given.
  WORD count = 0;
  // The entries must fill listLength exactly. One that is cut off, or whose stated size runs past
  // the end, fails the whole call.
  for (size_t at = 0; at < listLength; ++count) {
    ACE_HEADER header{};
    if (at + sizeof(header) > listLength) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&header, static_cast<const BYTE*>(aceList) + at, sizeof(header));
    if (header.AceSize < sizeof(header) || at + header.AceSize > listLength) return Fail(ERROR_INVALID_PARAMETER);
    at += header.AceSize;
  }
  if (used + listLength > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  auto* base = reinterpret_cast<BYTE*>(acl);
  size_t insertAt = sizeof(ACL);
  // An index past the end means append, which is how AddAccessAllowedAceEx uses it with MAXDWORD.
  const DWORD index = startIndex > acl->AceCount ? acl->AceCount : startIndex;
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER header{};
    std::memcpy(&header, base + insertAt, sizeof(header));
    insertAt += header.AceSize;
  }
  // Opens a gap by moving the entries behind the insertion point. The ranges can overlap, so this
  // has to be memmove, and it must run before the new entries are copied in.
  std::memmove(base + insertAt + listLength, base + insertAt, used - insertAt);
  std::memcpy(base + insertAt, aceList, listLength);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  return TRUE;
}

extern "C" BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  // Comes first because the entry's size is worked out from the count inside the SID.
  if (!ValidSid(sid)) return Fail(ERROR_INVALID_SID);
  // For a SID with one sub-authority the entry is 4 + 4 + 12 = 20 bytes.
  std::vector<BYTE> ace(kAceFixed + SidBytes(sid));
  ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), static_cast<WORD>(ace.size())};
  std::memcpy(ace.data(), &header, sizeof(header));
  std::memcpy(ace.data() + sizeof(header), &mask, sizeof(mask));
  std::memcpy(ace.data() + kAceFixed, sid, SidBytes(sid));
  return AddAce(acl, revision, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()));
}

extern "C" BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass) {
  if (acl == nullptr || information == nullptr || informationClass != AclSizeInformation ||
      length < sizeof(ACL_SIZE_INFORMATION)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const size_t used = AclBytesInUse(acl);
  if (used == 0) return Fail(ERROR_INVALID_ACL);
  // The free bytes are what remains of the size given to InitializeAcl. A list of 512 bytes with
  // 52 in use reports 460.
  ACL_SIZE_INFORMATION info{acl->AceCount, static_cast<DWORD>(used), static_cast<DWORD>(acl->AclSize - used)};
  std::memcpy(information, &info, sizeof(info));
  return TRUE;
}

extern "C" BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                             LPDWORD revision) {
  if (descriptor == nullptr || control == nullptr || revision == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto* d = static_cast<const BYTE*>(descriptor);
  *revision = d[0];
  // The offset holds for absolute and self-relative descriptors alike, so the form need not be
  // known.
  std::memcpy(control, d + 2, sizeof(WORD));
  return TRUE;
}

extern "C" BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                             SECURITY_DESCRIPTOR_CONTROL bits) {
  // Only the inheritance bits may be changed. Flags such as SE_DACL_PRESENT and SE_SELF_RELATIVE
  // describe how the descriptor is laid out, and altering them alone would make its fields be
  // misread.
  if (descriptor == nullptr || (mask & ~kInheritanceControl) != 0) return Fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<BYTE*>(descriptor);
  WORD control = 0;
  std::memcpy(&control, d + 2, sizeof(WORD));
  // Bits outside the mask keep their value, and those inside take it from bits. A bit named in the
  // mask but absent from bits is therefore cleared.
  control = static_cast<WORD>((control & ~mask) | (bits & mask));
  std::memcpy(d + 2, &control, sizeof(WORD));
  return TRUE;
}

extern "C" BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domain,
                                   LPDWORD domainChars, SID_NAME_USE* use) {
  if (accountName == nullptr || sidBytes == nullptr || domainChars == nullptr || use == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only the local machine is known, so naming any other system finds no account.
  if (systemName != nullptr && systemName[0] != L'\0') return Fail(ERROR_NONE_MAPPED);
  std::wstring name = Upper(accountName);
  for (const wchar_t* prefix : {L"BUILTIN\\", L"NT AUTHORITY\\"}) {
    // With the name already in upper case, builtin\Administrators loses its prefix here and is
    // then matched as ADMINISTRATORS.
    if (name.rfind(prefix, 0) == 0) name = name.substr(std::wcslen(prefix));
  }
  std::vector<BYTE> found;
  const wchar_t* domainName = L"";
  if (name == L"EVERYONE") {
    found = WorldSid();
  } else if (name == L"ADMINISTRATORS") {
    found = AdministratorsSid();
    domainName = L"BUILTIN";
  } else if (name == L"SYSTEM") {
    found = SystemSid();
    domainName = L"NT AUTHORITY";
  } else {
    return Fail(ERROR_NONE_MAPPED);
  }
  const DWORD domainNeeded = static_cast<DWORD>(std::wcslen(domainName) + 1);
  // Both sizes are reported when either buffer is too short, so one failed call is enough to learn
  // the two. For the administrators they are 16 bytes and 8 characters, the terminator included.
  if (sid == nullptr || *sidBytes < found.size() || domain == nullptr || *domainChars < domainNeeded) {
    *sidBytes = static_cast<DWORD>(found.size());
    *domainChars = domainNeeded;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, found.data(), found.size());
  // On success the character count leaves the terminator out, unlike the size reported on failure:
  // BUILTIN gives 7 here, and Everyone, whose domain is empty, gives 0.
  std::wcscpy(domain, domainName);
  *sidBytes = static_cast<DWORD>(found.size());
  *domainChars = domainNeeded - 1;
  *use = name == L"EVERYONE" || name == L"SYSTEM" ? SidTypeWellKnownGroup : SidTypeAlias;
  return TRUE;
}

extern "C" BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID /*domainSid*/, PSID sid, LPDWORD sidBytes) {
  if (sidBytes == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> made;
  switch (type) {
    case WinWorldSid:
      made = WorldSid();
      break;
    case WinLocalSystemSid:
      made = SystemSid();
      break;
    case WinBuiltinAdministratorsSid:
      made = AdministratorsSid();
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  // Passing no buffer is the way to ask for the size, which is 12 bytes for the world and system
  // SIDs and 16 for the administrators'.
  if (sid == nullptr || *sidBytes < made.size()) {
    *sidBytes = static_cast<DWORD>(made.size());
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, made.data(), made.size());
  *sidBytes = static_cast<DWORD>(made.size());
  return TRUE;
}
