#include "deploy/buildfetch/prodmodule.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/helpers.h"
#include "deploy/buildfetch/tests/install_fixture.h"
#include "platform/base/hostfs.h"
#include "platform/base/knownfolders.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/process/usertoken.h"
#include "platform/security/filesec.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"
#include "platform/sysinfo/accounts.h"
#include "standins/testing/install.h"

namespace buildfetch::product {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using Fields = std::vector<std::string>;

// Holds the product folder and the helpers that fill it. The folder path ends in a backslash, so
// file names are simply appended to it.
class ProductTest : public buildfetch::testing::InstallTest {
 protected:
  const std::wstring kProduct = L"C:\\Program Files\\Kestrix\\";

  // Registered before the test body runs, because the calls under test take no product folder and
  // have to find it through this entry.
  ProductTest() { AddAppPath(false, L"SCANNER.EXE", kProduct); }

  // scanchk.dat of `bytes` bytes with the version record at 318.
  void WriteVersion(int major, int minor, size_t bytes = 338) const {
    std::string data(bytes, '\0');
    // The record takes the four bytes from 318 to 321, so a file needs at least 322 bytes to hold
    // it. A shorter one is written as zeros only, without touching bytes past its end.
    if (bytes >= 322) {
      // Each number is stored as two bytes, low byte first: major 12 gives 12 and 0.
      data[318] = static_cast<char>(major);
      data[319] = static_cast<char>(major >> 8);
      data[320] = static_cast<char>(minor);
      data[321] = static_cast<char>(minor >> 8);
    }
    WriteHostFile(HostOf(kProduct + L"scanchk.dat"), data);
  }

  // Every file of the uninstaller's copy in the product folder, the uninstaller being the stand-in.
  void PlaceUninstallerFiles() const {
    const ProductFiles& files = Files();
    for (const std::wstring& name : files.copy) WriteHostFile(HostOf(kProduct + name), "file");
    WriteHostFile(HostOf(kProduct + files.mainProgram), "main");
    // Clears away a plain file that the loop may have written under the uninstaller's name.
    // Removing a file that is not there is no error.
    std::filesystem::remove(HostOf(kProduct + files.uninstaller));
    PlaceProgram(kProduct + files.uninstaller);
  }

  std::wstring Temp() const {
    WCHAR text[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, text);
    std::wstring folder = text;
    // Callers append names directly, so the folder has to end in exactly one backslash.
    if (folder.back() != L'\\') folder += L'\\';
    return folder;
  }

  std::string Events() const {
    const std::string path = root.Host("standins/events.txt");
    // No file means that no event was recorded, which is an answer here and not an error.
    return std::filesystem::exists(path) ? ReadHostFile(path) : "";
  }
};

TEST_F(ProductTest, RemovalInPlaceOrThroughTheCopy) {
  struct Case {
    int major;
    bool silent;
    const wchar_t* settings;
    const wchar_t* extra;
    bool copied;  // started from TEMP\VZUINST
    Fields arguments;
  };
  const std::vector<Case> cases = {
      {11, true, nullptr, nullptr, false, {"-s"}},
      {11, true, L"C:\\Setup Files\\un.ini", nullptr, false, {"-s", "C:\\Setup Files\\un.ini"}},
      {11, false, nullptr, nullptr, false, {}},
      {12, true, nullptr, nullptr, true, {"/silent", "/vzdiffpath"}},
      {12,
       true,
       L"C:\\Setup Files\\un.ini",
       L"/keepcfg",
       true,
       {"/silent", "C:\\Setup Files\\un.ini", "/vzdiffpath", "/keepcfg"}},
      {12, false, nullptr, nullptr, true, {"/vzui", "/vzdiffpath"}},
  };
  Tell("kxremove.exe", "probe=VZAppUninstEvent\n");
  for (const Case& c : cases) {
    const std::string row = std::to_string(c.major) + (c.silent ? " silent" : " shown");
    // Both records would otherwise keep the entries of earlier rows, and the checks for exactly
    // one start and one event line would fail.
    std::filesystem::remove(root.Host("standins/starts.txt"));
    std::filesystem::remove(root.Host("standins/events.txt"));
    WriteVersion(c.major, 3);
    PlaceUninstallerFiles();
    // The null last argument means that no process handle is wanted. The records are read right
    // after the call without polling, so the uninstaller must have finished by the time it
    // returns.
    ASSERT_TRUE(LaunchUnInstall(c.silent, c.settings, c.extra, nullptr)) << row;
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u) << row;
    // A start is recorded as the program's name, a ":" and then the arguments one by one.
    Fields expected = {"kxremove.exe", ":"};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(starts[0], expected) << row;
    // The event is set while a silent removal through the copy runs, and gone afterwards.
    EXPECT_EQ(Events(),
              c.copied && c.silent ? "kxremove.exe\tVZAppUninstEvent\t1\n" : "kxremove.exe\tVZAppUninstEvent\t0\n")
        << row;
    // A named event exists as long as some handle to it is open. Failing to open it shows that the
    // launching code has closed its own.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"VZAppUninstEvent"), nullptr);
    const std::wstring copy = Temp() + L"VZUINST\\";
    EXPECT_EQ(std::filesystem::exists(HostOf(Temp()) + "/VZUINST/KXREMOVE.EXE"), c.copied) << row;
    if (c.copied) {
      // The main program is copied to TEMP itself, one level above the folder that takes the rest
      // of the files.
      EXPECT_TRUE(std::filesystem::exists(HostOf(Temp() + Files().mainProgram))) << row;
      for (const std::wstring& name : Files().copy) {
        EXPECT_TRUE(std::filesystem::exists(HostOf(copy + name))) << buildfetch::testing::Narrow(name);
      }
      // Leaves no copy for the next row, whose check for the copied uninstaller would otherwise
      // see this one.
      std::filesystem::remove_all(HostOf(copy));
    }
  }
}

TEST_F(ProductTest, UninstcaReturnsTheRunningUninstaller) {
  WriteVersion(12, 0);
  PlaceUninstallerFiles();
  // Long enough for the uninstaller to be still running when the launch returns, and short enough
  // for the ten-second wait below.
  Tell("kxremove.exe", "sleepms=1500\n");
  HANDLE process = nullptr;
  // With "/uninstca" the call hands over the running process and does not wait for it. The caller
  // then owns the handle and closes it at the end of the test.
  ASSERT_TRUE(LaunchUnInstall(true, nullptr, L"/uninstca", &process));
  ASSERT_NE(process, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);                                            // the call did not wait
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"VZAppUninstEvent"), nullptr);  // closed right after the start
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
}

TEST_F(ProductTest, CopyFolderIsMadeAnewForAdministratorsOnly) {
  WriteVersion(12, 0);
  PlaceUninstallerFiles();
  const std::wstring copy = Temp() + L"VZUINST\\";
  // Puts a foreign file in the folder before the copy is made. A folder merely reused would keep
  // it, so its absence afterwards shows that the folder was emptied or made anew.
  WriteHostFile(HostOf(copy) + "/planted.dll", "someone else's");
  ASSERT_TRUE(BackupUinstFiles());
  EXPECT_FALSE(std::filesystem::exists(HostOf(copy) + "/planted.dll"));
  std::vector<BYTE> descriptor(4096);
  DWORD needed = 0;
  ASSERT_TRUE(GetFileSecurityW(copy.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                               static_cast<DWORD>(descriptor.size()), &needed));
  WORD control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor.data(), &control, &revision);
  // A protected DACL takes no entries from the parent folder. Without the flag, the rights on TEMP
  // could pass down to the copied programs.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A missing file of the list ends the copy with false.
  std::filesystem::remove(HostOf(kProduct + L"gdiplus.dll"));
  EXPECT_FALSE(BackupUinstFiles());
}

TEST_F(ProductTest, VersionFileMustHoldTheWholeRecord) {
  struct Case {
    size_t bytes;
    bool ok;
  };
  // The version record ends at byte 322, yet 338 bytes are the least that is accepted: 337 fails
  // although the version is in the file. Bytes beyond 338 do no harm.
  const Case cases[] = {{338, true}, {337, false}, {1000, true}, {0, false}};
  for (const Case& c : cases) {
    WriteVersion(12, 7, c.bytes);
    int16_t major = 0, minor = 0;
    WCHAR folder[MAX_PATH] = {};
    EXPECT_EQ(GetVZVersion(&major, &minor, folder, MAX_PATH), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(major, 12);
      EXPECT_EQ(minor, 7);
      // The folder comes back with its closing backslash, ready for a file name to be appended.
      EXPECT_EQ(std::wstring(folder), kProduct);
    }
  }
}

TEST_F(ProductTest, CompleteProductNeedsAllSevenFiles) {
  for (const std::wstring& name : Files().complete) WriteHostFile(HostOf(kProduct + name), "x");
  EXPECT_TRUE(CheckForNewVzInstalled());
  for (const std::wstring& name : Files().complete) {
    // One file is moved aside and put back in each round, so exactly one is missing at every check
    // and each file is shown to count by itself.
    std::filesystem::rename(HostOf(kProduct + name), HostOf(kProduct + name) + ".off");
    EXPECT_FALSE(CheckForNewVzInstalled()) << buildfetch::testing::Narrow(name);
    std::filesystem::rename(HostOf(kProduct + name) + ".off", HostOf(kProduct + name));
  }
  DWORD code = 0;
  EXPECT_TRUE(CheckForVZAlreadyInstalled(&code));
  EXPECT_EQ(code, kCodeAlreadyInstalled);
  // The entry made by the fixture does not count as an old product; only the "VZ32.EXE" entry
  // added next in the 32-bit view turns the answer to true.
  EXPECT_FALSE(CheckForOldVzInstalled());
  AddAppPath(true, L"VZ32.EXE", L"C:\\Old\\");
  EXPECT_TRUE(CheckForOldVzInstalled());
}

// A volume with a given number of free bytes.
class FreeSpaceFs : public plat::HostFsWrapper {
 public:
  explicit FreeSpaceFs(unsigned long long bytes) : plat::HostFsWrapper(plat::DefaultHostFs()), bytes_(bytes) {}
  int StatVfs(const std::string& path, struct statvfs* st) override {
    // The real call comes first, so its result for the path is kept and returned. The sizes it
    // filled in are then overwritten.
    const int rc = plat::DefaultHostFs().StatVfs(path, st);
    // With a block size of 1 the block counts below are plain byte counts, and the number given to
    // the constructor is the free space exactly.
    st->f_frsize = st->f_bsize = 1;
    st->f_bavail = st->f_bfree = bytes_;
    st->f_blocks = bytes_ * 2;
    return rc;
  }

 private:
  unsigned long long bytes_;
};

TEST_F(ProductTest, DiskSpaceInWholeMegabytes) {
  struct Case {
    unsigned long long free;
    DWORD required;
    bool ok;
    DWORD code;
  };
  // The first row works out to 104752742 bytes, which is 99.9 megabytes of 1048576 bytes. Only 99
  // of them are whole, so a request for 100 fails. The other rows have exactly the space they ask
  // for, and that is enough.
  const Case cases[] = {{99'900'000ull * 1048576 / 1000000, 100, false, kCodeTooLittleSpace},
                        {100ull << 20, 100, true, 0},
                        {99ull << 20, 99, true, 0}};
  for (const Case& c : cases) {
    FreeSpaceFs fs(c.free);
    plat::SetHostFs(&fs);
    // Starts at neither of the expected values, so the rows that succeed also show that the code
    // is set to 0.
    DWORD code = 7;
    const bool ok = IsDiskSpaceAvailable(L"C:\\Program Files\\Kestrix", c.required, &code);
    // Taken out before the checks and before the end of the round, since the wrapper is destroyed
    // there and must not stay installed.
    plat::SetHostFs(nullptr);
    EXPECT_EQ(ok, c.ok) << c.free;
    EXPECT_EQ(code, c.code) << c.free;
  }
  DWORD code = 0;
  // A request for no space at all is refused, even on a drive that exists.
  EXPECT_FALSE(IsDiskSpaceAvailable(L"C:\\", 0, &code));
  EXPECT_FALSE(IsDiskSpaceAvailable(L"Q:\\", 1, &code));
  EXPECT_EQ(code, kCodeNoFreeSpace);
}

TEST_F(ProductTest, Regsvr32OnlyAfterAFailedRegistration) {
  WCHAR system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  PlaceProgram(std::wstring(system) + L"\\regsvr32.exe");
  const std::wstring module = kProduct + L"Shell Ext\\regtest.dll";
  // The blank in the folder name is deliberate: it shows that the module's path reaches regsvr32
  // as a single argument.
  std::filesystem::create_directories(HostOf(kProduct + L"Shell Ext"));
  std::filesystem::copy_file(REGTESTMOD, HostOf(module));
  struct Case {
    const char* what;
    // A function pointer lets a row choose between registration and removal, so both go through
    // the same checks.
    bool (*call)(const WCHAR*);
    std::wstring path;
    bool ok;
    Fields started;  // regsvr32's arguments; empty: not started
  };
  // In the first row the module's own registration fails, regsvr32 is started as the second
  // attempt, and the call reports success. In the second the module does the removal itself and
  // nothing is started. In the third there is no module, which fails without a start.
  const std::vector<Case> cases = {
      {"registration fails", RegisterComponent, module, true, {"/s", buildfetch::testing::Narrow(module)}},
      {"removal succeeds", UnRegisterComponent, module, true, {}},
      {"no module", RegisterComponent, kProduct + L"missing.dll", false, {}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root.Host("standins/starts.txt"));
    EXPECT_EQ(c.call(c.path.c_str()), c.ok) << c.what;
    // regsvr32 is started without a wait: give it the moment to record its start.
    for (int i = 0; i < 300 && !c.started.empty() && Starts().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto starts = Starts();
    if (c.started.empty()) {
      EXPECT_TRUE(starts.empty()) << c.what;
    } else {
      ASSERT_EQ(starts.size(), 1u) << c.what;
      Fields expected = {"regsvr32.exe", ":"};
      expected.insert(expected.end(), c.started.begin(), c.started.end());
      EXPECT_EQ(starts[0], expected) << c.what;
    }
  }
}

TEST_F(ProductTest, NamesAndCopyTypesFromTheProductModule) {
  // Without prodquery.dll nothing is answered.
  WCHAR company[MAX_PATH] = {}, product[MAX_PATH] = {};
  // All three calls depend on the module, so each must fail while it is absent; the tests with
  // data follow once it is installed.
  EXPECT_FALSE(ReadProductInfo(company, MAX_PATH, product, MAX_PATH));
  BYTE scanType = 0;
  EXPECT_FALSE(GetScanChkCopyType(&scanType));
  int16_t copyType = 0;
  EXPECT_FALSE(GetCopyType(&copyType));

  standins::testing::InstallModule(HostOf(kProduct), "prodquery.dll");
  struct Case {
    const char* query;       // prodquery.ini's [ProductQuery]
    const wchar_t* company;  // null: ReadProductInfo fails
    const wchar_t* product;
    const wchar_t* typeValue;  // "Type" of the product key; null: absent
    int copyType;              // -1: GetCopyType fails
    int scanType;              // -1: GetScanChkCopyType fails
  };
  // The two copy types come from different places. GetCopyType reads "Type" in the registry key
  // named after company and product, while GetScanChkCopyType follows the module's CopyType. The
  // first row keeps them apart with 4 and 3, and the later rows leave CopyType out, so only the
  // second call fails there for that reason.
  const std::vector<Case> cases = {
      {"Company=Acme Labs\r\nProduct=Shield Pro\r\nCopyType=3\r\n", L"Acme Labs", L"Shield Pro", L"4", 4, 3},
      // "RPI" answers 0: the maker's defaults, and their key.
      {"CopyType=250\r\n", L"Norvale", L"Kestrix", L"12", 12, 250},
      {"Company=Acme Labs\r\nProduct=Shield Pro\r\n", L"Acme Labs", L"Shield Pro", nullptr, -1, -1},
      // Five characters with the terminator fit, six do not.
      {"Company=Acme Labs\r\nProduct=Shield Pro\r\n", L"Acme Labs", L"Shield Pro", L"1234", 1234, -1},
      {"Company=Acme Labs\r\nProduct=Shield Pro\r\n", L"Acme Labs", L"Shield Pro", L"12345", -1, -1},
  };
  for (const Case& c : cases) {
    WriteHostFile(HostOf(kProduct + L"prodquery.ini"), std::string("[ProductQuery]\r\n") + c.query);
    const std::wstring key = std::wstring(L"SOFTWARE\\") + c.company + L"\\" + c.product;
    // Several rows share the key of "Acme Labs" and "Shield Pro". Without the deletion, the row
    // with no "Type" would still find the 4 written by the first.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (c.typeValue != nullptr) {
      ASSERT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, key.c_str()));
      ASSERT_TRUE(SetRegistryValue(HKEY_LOCAL_MACHINE, key.c_str(), L"Type", REG_SZ,
                                   reinterpret_cast<const BYTE*>(c.typeValue),
                                   static_cast<DWORD>((std::wcslen(c.typeValue) + 1) * sizeof(WCHAR))));
    }
    ASSERT_TRUE(ReadProductInfo(company, MAX_PATH, product, MAX_PATH)) << c.query;
    EXPECT_STREQ(company, c.company);
    EXPECT_STREQ(product, c.product);
    // Not a value that a row expects, so a call that reports success without storing a result is
    // noticed.
    copyType = -7;
    EXPECT_EQ(GetCopyType(&copyType), c.copyType >= 0) << c.query;
    if (c.copyType >= 0) {
      EXPECT_EQ(copyType, c.copyType);
    }
    scanType = 0;
    EXPECT_EQ(GetScanChkCopyType(&scanType), c.scanType >= 0) << c.query;
    if (c.scanType >= 0) {
      EXPECT_EQ(scanType, c.scanType);
    }
  }
  // A buffer too small for a name fails; so do null buffers.
  WCHAR small[4] = {};
  // The settings of the last row still apply, and "Acme Labs" needs ten characters with its
  // terminator, so four are too few.
  EXPECT_FALSE(ReadProductInfo(small, 4, product, MAX_PATH));
  EXPECT_FALSE(ReadProductInfo(nullptr, MAX_PATH, product, MAX_PATH));
  EXPECT_FALSE(GetScanChkCopyType(nullptr));
}

TEST_F(ProductTest, FontRecordsForTheDialogs) {
  struct Case {
    bool heading;
    const wchar_t* face;
    LONG height;
    bool bold, italic;
    bool ok;
    LONG weight;
    BYTE italicByte, quality;
  };
  // The face name's array includes the terminator, so the longest name that fits is one character
  // shorter than LF_FACESIZE. The other name fills the array completely and must be refused, not
  // cut.
  const std::wstring longest(LF_FACESIZE - 1, L'f'), tooLong(LF_FACESIZE, L'f');
  const std::vector<Case> cases = {
      // Normal text on this Windows 10 machine is ClearType; headings are antialiased.
      {false, L"Tahoma", -11, false, true, true, FW_NORMAL, 1, CLEARTYPE_QUALITY},
      {false, L"Tahoma", 14, true, false, true, FW_BOLD, 0, CLEARTYPE_QUALITY},
      {true, L"Segoe UI", -16, true, false, true, FW_BOLD, 0, ANTIALIASED_QUALITY},
      {true, L"", 0, false, false, true, FW_NORMAL, 0, ANTIALIASED_QUALITY},
      {false, longest.c_str(), 9, false, false, true, FW_NORMAL, 0, CLEARTYPE_QUALITY},
      {false, tooLong.c_str(), 9, false, false, false, 0, 0, 0},
      {true, tooLong.c_str(), 9, false, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LOGFONTW font;
    // Fills the record with a pattern other than zero. Fields found to be 0 afterwards must have
    // been cleared by the call.
    std::memset(&font, 0x5A, sizeof(font));
    // Headings take no italic argument, which is why no heading row in the table asks for it.
    const bool ok = c.heading ? CreateFontForHeading(c.face, c.height, c.bold, &font, sizeof(font))
                              : CreateFontForNormalText(c.face, c.height, c.bold, c.italic, &font, sizeof(font));
    const std::string row = buildfetch::testing::Narrow(c.face) + (c.heading ? " heading" : " text");
    ASSERT_EQ(ok, c.ok) << row;
    // The values of a refused row are fillers, so the record is not looked at.
    if (!ok) continue;
    // The height passes through with its sign. In a LOGFONT a negative value is the character
    // height and a positive one the cell height, so losing the sign would change the size of the
    // text.
    EXPECT_EQ(font.lfHeight, c.height) << row;
    EXPECT_EQ(font.lfWeight, c.weight) << row;
    EXPECT_EQ(font.lfItalic, c.italicByte) << row;
    EXPECT_EQ(font.lfQuality, c.quality) << row;
    EXPECT_STREQ(font.lfFaceName, c.face) << row;
    // Everything else cleared.
    EXPECT_EQ(font.lfWidth, 0);
    EXPECT_EQ(font.lfUnderline, 0);
    EXPECT_EQ(font.lfCharSet, 0);
    EXPECT_EQ(font.lfPitchAndFamily, 0);
  }
  LOGFONTW font{};
  EXPECT_FALSE(CreateFontForNormalText(nullptr, 9, false, false, &font, sizeof(font)));
  EXPECT_FALSE(CreateFontForNormalText(L"Tahoma", 9, false, false, nullptr, sizeof(font)));
  EXPECT_FALSE(CreateFontForHeading(L"Tahoma", 9, false, &font, 0));
  // A record smaller than the font record is never written.
  EXPECT_FALSE(CreateFontForHeading(L"Tahoma", 9, false, &font, sizeof(font) - 1));
}

TEST_F(ProductTest, WindowsInstallerService) {
  // While the service does not exist, both questions are answered with false instead of an error.
  EXPECT_FALSE(IsMSIEngineReady());
  EXPECT_FALSE(IsMSIRunning());
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceW(
      manager, L"MSIServer", L"Windows Installer", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, L"C:\\Windows\\System32\\msiexec.exe /V", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  // Ready means that the service is installed and can be started; it does not have to run. It is a
  // demand-start service that has not been started, hence ready but not running.
  EXPECT_TRUE(IsMSIEngineReady());
  EXPECT_FALSE(IsMSIRunning());  // not running
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
  // A disabled service cannot be started, so the engine no longer counts as ready although the
  // service is still installed.
  EXPECT_FALSE(IsMSIEngineReady());
  // DeleteService only marks the service; it goes away when the open handles are closed, so the
  // closing calls must follow.
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The routine asks the token of the process it runs in: this test's (the machine's administrator,
// elevated), or one a logon's token started.
TEST_F(ProductTest, IsUserAdminFollowsTheProcessToken) {
  EXPECT_TRUE(IsUserAdmin());

  const std::wstring probe = kProduct + L"adminprobe.exe";
  // The fixture registers the product folder but does not create it, and copy_file needs it to
  // exist.
  std::filesystem::create_directories(HostOf(kProduct));
  std::filesystem::copy_file(ADMINPROBE, HostOf(probe));
  const std::wstring machine = L"SYSTEM\\SimulatedMachine";
  struct Case {
    const char* name;
    DWORD privilege;  // of the console's user
    bool elevated;    // started with the logon's linked (full) token
    DWORD exitCode;   // the probe's: 10 an administrator, 20 not
  };
  // The second and third rows have the same account and differ only in the token the probe is
  // started with. The answer therefore has to follow the token and not the account's membership:
  // 20 with the filtered one, 10 with the linked one.
  const std::vector<Case> cases = {
      {"a user", USER_PRIV_USER, false, 20},
      {"an administrator's filtered token", USER_PRIV_ADMIN, false, 20},
      {"an administrator's elevated token", USER_PRIV_ADMIN, true, 10},
  };
  for (const Case& c : cases) {
    // Adds the row's name to every failure message below, including those of the fatal checks.
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (machine + L"\\Console").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring user = L"lee";
    RegSetValueExW(key, L"UserName", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                   static_cast<DWORD>((user.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (machine + L"\\Accounts\\Users\\" + user).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The rows use one user name, so this overwrites the privilege of the row before. It must be
    // written before the token is requested, since the token reflects the account as it is at that
    // moment.
    RegSetValueExW(key, L"Privilege", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.privilege), sizeof(DWORD));
    RegCloseKey(key);

    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    HANDLE start = token;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    // The console user's token is the filtered one. Its linked token is the full one of the same
    // logon, and starting the probe with it stands for running elevated.
    if (c.elevated) {
      ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size));
      start = linked.LinkedToken;
    }
    std::wstring line = L"\"" + probe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserW(start, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &si, &pi));
    // The probe reports through its exit code, which is valid only once the process has ended.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, c.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Only the elevated row has asked for the linked token, and it comes as a handle of its own
    // that has to be closed. In the other rows the field is still null from its initialisation.
    if (linked.LinkedToken != nullptr) CloseHandle(linked.LinkedToken);
    CloseHandle(token);
  }
}

}  // namespace
}  // namespace buildfetch::product
