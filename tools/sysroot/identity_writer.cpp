/*
 * Writes a machine profile into HKEY_LOCAL_MACHINE as the keys from which Windows programs read
 * version, edition, names and updates. WriteIdentity goes key by key, each in its own KeyWriter,
 * and all share one status: the first failure is kept, later writes do nothing, and the caller
 * gets that code. Keys written before a failure stay written. Version values that do not fit the
 * profile are removed, so that none is left from a profile written earlier.
 */
#include "tools/sysroot/identity_writer.h"

#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/com/hotfixes.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/identity.h"
#include "platform/sysinfo/version.h"
#include "tools/sysroot/machine.h"

namespace sysroot {

namespace {

namespace id = plat::identity;

// One key being written; remembers the first failure so that a profile is written as a list of
// plain statements and checked once.
class KeyWriter {
 public:
  // After an earlier failure key_ stays null and the methods do nothing, so a writer can be made
  // and used without a check. path is read only here and may be a temporary.
  KeyWriter(const wchar_t* path, REGSAM view, LONG& status) : status_(status) {
    if (status_ != ERROR_SUCCESS) return;
    status_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key_, nullptr);
  }
  ~KeyWriter() {
    if (key_) RegCloseKey(key_);
  }
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  void Text(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    // The registry wants the size in bytes with the terminating null counted, hence the + 1.
    Raw(name, type, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  }
  void Dword(const wchar_t* name, DWORD value) { Raw(name, REG_DWORD, &value, sizeof(value)); }
  void Qword(const wchar_t* name, ULONGLONG value) { Raw(name, REG_QWORD, &value, sizeof(value)); }
  void Binary(const wchar_t* name, const std::vector<BYTE>& value) {
    Raw(name, REG_BINARY, value.data(), value.size());
  }
  void MultiText(const wchar_t* name, const std::vector<std::wstring>& items) {
    // Each item ends in a null and one more ends the list: A and B become A, null, B, null, null.
    // An empty list is a single null.
    std::wstring all;
    for (const auto& item : items) all += item + L'\0';
    all += L'\0';
    Raw(name, REG_MULTI_SZ, all.data(), all.size() * sizeof(WCHAR));
  }
  // Values a machine of another version would carry; a rebuilt machine must not keep them.
  void Remove(const wchar_t* name) {
    if (status_ != ERROR_SUCCESS) return;
    // A value that is already absent counts as removed; another error stops the writes that
    // follow.
    const LONG err = RegDeleteValueW(key_, name);
    if (err != ERROR_FILE_NOT_FOUND) status_ = err;
  }

 private:
  void Raw(const wchar_t* name, DWORD type, const void* data, size_t bytes) {
    if (status_ != ERROR_SUCCESS) return;
    status_ = RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
  }

  LONG& status_;
  HKEY key_ = nullptr;
};

// Names come in table order, and a bit without a row is dropped: VER_SUITE_DATACENTER |
// VER_SUITE_ENTERPRISE gives Enterprise, then DataCenter.
std::vector<std::wstring> SuiteNames(WORD mask) {
  static const std::pair<WORD, const wchar_t*> kNames[] = {
      {VER_SUITE_SMALLBUSINESS, L"Small Business"},
      {VER_SUITE_ENTERPRISE, L"Enterprise"},
      {VER_SUITE_BACKOFFICE, L"BackOffice"},
      {VER_SUITE_COMMUNICATIONS, L"CommunicationServer"},
      {VER_SUITE_TERMINAL, L"Terminal Server"},
      {VER_SUITE_SMALLBUSINESS_RESTRICTED, L"Small Business(Restricted)"},
      {VER_SUITE_EMBEDDEDNT, L"EmbeddedNT"},
      {VER_SUITE_DATACENTER, L"DataCenter"},
      {VER_SUITE_PERSONAL, L"Personal"},
      {VER_SUITE_BLADE, L"Blade"},
      {VER_SUITE_STORAGE_SERVER, L"Storage Server"},
      {VER_SUITE_COMPUTE_SERVER, L"Compute Server"},
      {VER_SUITE_WH_SERVER, L"WH Server"},
  };
  std::vector<std::wstring> names;
  for (const auto& [bit, name] : kNames) {
    if (mask & bit) names.emplace_back(name);
  }
  return names;
}

std::wstring ServicePackText(const Profile& p) {
  // 3 and 0 give "Service Pack 3", 6 and 1 give "Service Pack 6.1"; both 0 give empty text, on
  // which the caller removes the value.
  if (p.servicePackMajor == 0 && p.servicePackMinor == 0) return L"";
  std::wstring text = L"Service Pack " + std::to_wstring(p.servicePackMajor);
  if (p.servicePackMinor) text += L"." + std::to_wstring(p.servicePackMinor);
  return text;
}

const wchar_t* kProductId = L"00331-10000-00001-AA123";

// The product id record the system keeps: its size, the product id text, and the 15 bytes of the
// product key at offset 52 (a value below 24^25, so that it decodes into the 25 key characters).
std::vector<BYTE> DigitalProductId(const std::wstring& computerName) {
  std::vector<BYTE> record(164, 0);
  record[0] = 164;
  record[4] = 3;
  // 23 is the length of kProductId without its null; its characters are ASCII, so one byte holds
  // each.
  for (size_t i = 0; i < 23; ++i) record[8 + i] = static_cast<BYTE>(kProductId[i]);
  // The seed comes from the computer name alone, so the same name gives the same key bytes on
  // every run and in both registry views.
  uint32_t seed = 2166136261u;
  for (wchar_t c : computerName) seed = (seed ^ static_cast<uint32_t>(c)) * 16777619u;
  for (size_t i = 52; i < 66; ++i) {
    seed = seed * 1103515245u + 12345u;
    record[i] = static_cast<BYTE>(seed >> 16);
  }
  // The key's least significant byte comes first, so this is its top byte. With 2 here the value
  // is below 3 * 2^112, about 1.56e34, while 24^25 is about 3.2e34; a generated byte of 7 or more
  // would pass that bound.
  record[66] = 0x02;
  return record;
}

void WriteCurrentVersion(const Profile& p, REGSAM view, LONG& status) {
  const bool ten = p.major >= 10;
  const std::wstring computerName = ComputerNameFor(p.productType);
  KeyWriter cv(id::kCurrentVersionKey, view, status);
  cv.Text(L"ProductName", p.productName);
  // The system froze this text at 6.3; 10.0 machines add the two numbers instead.
  cv.Text(L"CurrentVersion", ten ? L"6.3" : std::to_wstring(p.major) + L"." + std::to_wstring(p.minor));
  if (ten) {
    cv.Dword(L"CurrentMajorVersionNumber", p.major);
    cv.Dword(L"CurrentMinorVersionNumber", p.minor);
    // Seconds since 1970 become 100 ns steps since 1601, and the cast comes first so that the sum
    // and product are worked out in 64 bits. Second 1 would give 116444736010000000.
    cv.Qword(L"InstallTime", (static_cast<ULONGLONG>(kInstallDate) + 11644473600ull) * 10000000ull);
  } else {
    cv.Remove(L"CurrentMajorVersionNumber");
    cv.Remove(L"CurrentMinorVersionNumber");
    cv.Remove(L"InstallTime");
  }
  cv.Text(L"CurrentBuild", std::to_wstring(p.build));
  cv.Text(L"CurrentBuildNumber", std::to_wstring(p.build));
  // A ubr of 0 means that the profile has none, so the value is removed and not written as 0.
  if (p.ubr) {
    cv.Dword(L"UBR", p.ubr);
  } else {
    cv.Remove(L"UBR");
  }
  const std::wstring sp = ServicePackText(p);
  if (!sp.empty()) {
    cv.Text(L"CSDVersion", sp);
  } else {
    cv.Remove(L"CSDVersion");
  }
  if (p.major >= 6) {
    cv.Text(L"EditionID", p.editionId);
    cv.Text(L"InstallationType", p.productType == VER_NT_WORKSTATION ? L"Client" : L"Server");
  } else {
    cv.Remove(L"EditionID");
    cv.Remove(L"InstallationType");
  }
  cv.Text(L"CurrentType", L"Multiprocessor Free");
  cv.Dword(L"InstallDate", kInstallDate);
  cv.Text(L"RegisteredOwner", kRegisteredOwner);
  cv.Text(L"RegisteredOrganization", kRegisteredOrganization);
  cv.Text(L"ProductId", kProductId);
  cv.Binary(L"DigitalProductId", DigitalProductId(computerName));
  cv.Text(L"SystemRoot", L"C:\\Windows");
  cv.Text(L"PathName", L"C:\\Windows");
}

}  // namespace

LONG WriteIdentity(const Profile& p) {
  LONG status = ERROR_SUCCESS;
  const std::wstring computerName = ComputerNameFor(p.productType);
  // The architecture first: it decides whether the registry has a 32-bit view to fill below.
  {
    KeyWriter env(id::kEnvironmentKey, 0, status);
    env.Text(L"OS", L"Windows_NT");
    env.Text(L"PROCESSOR_ARCHITECTURE", ArchitectureName(p.arch));
    // REG_EXPAND_SZ tells readers to expand %SystemRoot%; as REG_SZ the percent signs would be
    // taken literally.
    env.Text(L"windir", L"%SystemRoot%", REG_EXPAND_SZ);
    env.Text(L"ComSpec", L"%SystemRoot%\\system32\\cmd.exe", REG_EXPAND_SZ);
    env.Text(L"Path", L"%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem", REG_EXPAND_SZ);
    env.Text(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
    env.Text(L"TEMP", L"%SystemRoot%\\TEMP", REG_EXPAND_SZ);
    env.Text(L"TMP", L"%SystemRoot%\\TEMP", REG_EXPAND_SZ);
  }
  WriteCurrentVersion(p, 0, status);
  // 32-bit programs of a 64-bit machine find the same identity in their view.
  if (Is64Bit(p.arch)) WriteCurrentVersion(p, KEY_WOW64_32KEY, status);
  {
    KeyWriter options(id::kProductOptionsKey, 0, status);
    options.Text(L"ProductType", ProductTypeName(p.productType));
    options.MultiText(L"ProductSuite", SuiteNames(p.suiteMask));
  }
  {
    KeyWriter windows(id::kWindowsKey, 0, status);
    // Unlike the text of the same name in the version key, this is a number with the major part in
    // the high byte: 6 and 1 give 0x601.
    windows.Dword(L"CSDVersion", static_cast<DWORD>(p.servicePackMajor) << 8 | p.servicePackMinor);
    // A file time, as the system writes it when it shuts down: 8 bytes, least significant first.
    const uint64_t shutdown = (static_cast<uint64_t>(kShutdownTime) + 11644473600ull) * 10000000ull;
    std::vector<BYTE> filetime(8);
    for (size_t i = 0; i < 8; ++i) filetime[i] = static_cast<BYTE>(shutdown >> (8 * i));
    windows.Binary(L"ShutdownTime", filetime);
  }
  {
    KeyWriter memory(id::kMemoryManagementKey, 0, status);
    memory.Dword(L"PhysicalAddressExtension", p.pae ? 1 : 0);
  }
  // Windows keeps the configured and the active name apart, and they differ while a rename waits
  // for a restart; equal names show none pending.
  for (const wchar_t* path : {id::kComputerNameKey, id::kActiveComputerNameKey}) {
    KeyWriter name(path, 0, status);
    name.Text(L"ComputerName", computerName);
  }
  {
    KeyWriter tcpip(id::kTcpipParametersKey, 0, status);
    tcpip.Text(L"Hostname", computerName);
    tcpip.Text(L"NV Hostname", computerName);
  }
  {
    KeyWriter facts(id::kMachineFactsKey, 0, status);
    facts.Text(L"Profile", plat::Utf8ToWideLossy(p.name));
    facts.Dword(L"PlatformId", VER_PLATFORM_WIN32_NT);
    facts.Dword(L"SuiteMask", p.suiteMask);
    facts.Dword(L"ProductInfo", p.productInfo);
    facts.Dword(L"ServerR2", p.serverR2 ? 1 : 0);
  }
  {
    // Written for every profile, so that a rebuilt machine never keeps another's.
    KeyWriter volume((std::wstring(id::kMachineFactsKey) + L"\\Volumes\\C").c_str(), 0, status);
    volume.Text(L"FileSystem", p.fileSystem);
  }
  // The delete below does not look at status by itself. Without this test, a failure above would
  // still wipe the list of updates, and the loop that follows would not fill it again.
  if (status == ERROR_SUCCESS) {
    // A rebuilt machine lists only its profile's updates.
    const LONG removed = SHDeleteKeyW(HKEY_LOCAL_MACHINE, plat::wmi::kHotfixKey);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) status = removed;
  }
  // Creating an update's key also creates the deleted key above it; with no hotfixes that key
  // stays absent. After a failure the loop still runs but writes nothing.
  for (const wchar_t* id : p.hotfixes) {
    KeyWriter update((std::wstring(plat::wmi::kHotfixKey) + L"\\" + id).c_str(), 0, status);
    update.Text(L"Description", L"Update");
  }
  return status;
}

}  // namespace sysroot
