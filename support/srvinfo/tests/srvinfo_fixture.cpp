/*
 * Builds the simulated machine a test runs on and the bytes of the record file that names an old
 * console. SetUp creates the machine first; the registry helpers then add or remove App Paths
 * entries in it. Record bytes take two steps: PlainRecord lays out the fields, and MakeRecordFile
 * encodes them and puts the checksum in front. An assertion that fails in a helper ends only that
 * helper, and the calling test goes on.
 */
#include "support/srvinfo/tests/srvinfo_fixture.h"

#include <zlib.h>

#include <filesystem>

#include "platform/registry/registry.h"
#include "tools/sysroot/machine.h"

namespace srvinfo_test {
namespace {

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

REGSAM ViewFlag(View view) {
  switch (view) {
    case View::Bits32:
      return KEY_WOW64_32KEY;
    case View::Bits64:
      return KEY_WOW64_64KEY;
    case View::Default:
      break;
  }
  // Without a flag the registry picks the view itself.
  return 0;
}

}  // namespace

void SrvInfoTest::SetUp() {
  std::string error;
  ASSERT_TRUE(sysroot::BuildMachineHere(profile_, &error)) << error;
  // Both views hold an App Paths key on the system, even when it is empty.
  for (View view : {View::Bits32, View::Bits64}) {
    HKEY key = nullptr;
    // Creating a key that exists just opens it, so entries the profile already has are kept.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPaths, 0, nullptr, 0, KEY_ALL_ACCESS | ViewFlag(view), nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

void SrvInfoTest::AddAppPath(const std::wstring& subKey, const wchar_t* path, View view) {
  HKEY key = nullptr;
  const std::wstring full = std::wstring(kAppPaths) + L"\\" + subKey;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | ViewFlag(view), nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // A null path leaves the key without a "Path" value, a state tests can ask for.
  if (path != nullptr) {
    const std::wstring value(path);
    // The size of a REG_SZ value is in bytes and includes the terminator.
    ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

void SrvInfoTest::RemoveAppPath(const std::wstring& subKey, View view) {
  const std::wstring full = std::wstring(kAppPaths) + L"\\" + subKey;
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), ViewFlag(view), 0), ERROR_SUCCESS);
}

void SrvInfoTest::InstallConsole() {
  std::filesystem::create_directories(Host("Console"));
  AddAppPath(L"hubsvc1000.exe", L"C:\\Console\\hubsvc1000.exe");
}

std::string PlainRecord(uint8_t flag, uint8_t major, uint8_t minor, const std::wstring& name, const std::string& msData,
                        uint16_t period) {
  // 541 bytes are 3 for flag and version, 520 for the name, 16 of multi-server data and 2 for the
  // period. The name must fit 260 units, as its loop has no bound of its own.
  std::string bytes(541, '\0');
  bytes[0] = static_cast<char>(flag);
  bytes[1] = static_cast<char>(major);
  bytes[2] = static_cast<char>(minor);
  for (size_t i = 0; i < name.size(); ++i) {
    bytes[3 + 2 * i] = static_cast<char>(name[i] & 0xFF);
    bytes[4 + 2 * i] = static_cast<char>((name[i] >> 8) & 0xFF);
  }
  // Longer data is cut at 16 bytes; shorter data leaves zeros behind it.
  for (size_t i = 0; i < msData.size() && i < 16; ++i) bytes[523 + i] = msData[i];
  bytes[539] = static_cast<char>(period & 0xFF);
  bytes[540] = static_cast<char>(period >> 8);
  return bytes;
}

std::string MakeRecordFile(const std::string& plainRecord, const std::string& tail) {
  std::string body = plainRecord;
  for (char& c : body) {
    const auto b = static_cast<unsigned char>(c);
    // The two halves of each byte change places, so 0x4A becomes 0xA4; doing it twice restores the
    // byte.
    c = static_cast<char>((b << 4) | (b >> 4));
  }
  // The tail is added after the swap, so it stays as given but still counts in the checksum.
  body += tail;
  // zlib's CRC-32 is the independent reference for the file's checksum.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  std::string file(8, '\0');
  // The first four bytes stay zero and the checksum follows low byte first, so the body starts at
  // offset 8.
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return file + body;
}

}  // namespace srvinfo_test
