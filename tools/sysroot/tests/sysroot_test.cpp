/*
 * Builds simulated machines in temporary system roots and reads them back through the registry,
 * file and volume calls, so the tests check what a program running in the machine would see. The
 * read helpers turn a failed read into a marker value, which lets one comparison cover both a
 * wrong value and a value that ought to be absent. Most tests build in-process with
 * BuildMachineHere; the last one starts the command-line tool in a child process and checks its
 * exit codes and output.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/com/hotfixes.h"
#include "platform/registry/registry.h"
#include "platform/security/filesec.h"
#include "platform/sysinfo/identity.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace {

namespace id = plat::identity;

// Any nonzero `view` selects the 32-bit registry view; its exact value is not passed on. For a
// REG_MULTI_SZ value only the first text is returned, since the copy ends at the first zero. A
// text too long for the buffer reads as "<missing>", just like an absent one.
std::wstring ReadText(const wchar_t* key, const wchar_t* name, REGSAM view = 0) {
  WCHAR buffer[256];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name,
                   RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ | (view ? RRF_SUBKEY_WOW6432KEY : 0), nullptr, buffer,
                   &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return std::wstring(buffer);
}

// 0xFFFFFFFF stands for a failed read, so a value that really holds this number cannot be told
// from a missing one.
DWORD ReadDword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0xFFFFFFFF, size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 0xFFFFFFFF;
  }
  return value;
}

bool HostFolderExists(const wchar_t* winPath) {
  std::string host;
  return plat::MapPath(winPath, host) && std::filesystem::is_directory(host);
}

TEST(SysrootProfiles, NamesAreUniqueAndTheDefaultExists) {
  std::set<std::string> names;
  // insert reports false in `second` when the name is already in the set, so a duplicate fails
  // under its own name.
  for (const auto& p : sysroot::Profiles()) EXPECT_TRUE(names.insert(p.name).second) << p.name;
  ASSERT_NE(sysroot::FindProfile(sysroot::kDefaultProfile), nullptr);
  EXPECT_EQ(sysroot::FindProfile("WIN10-PRO-X64"), nullptr);
}

TEST(SysrootMachine, EveryProfileWritesItsIdentityWhereTheSystemKeepsIt) {
  for (const auto& p : sysroot::Profiles()) {
    SCOPED_TRACE(p.name);
    // Each profile gets a new root inside the loop, so a value left by the previous profile cannot
    // make a check pass.
    plat::testing::TempSysroot root;
    std::string error;
    ASSERT_TRUE(sysroot::BuildMachineHere(p.name, &error)) << error;

    for (const wchar_t* folder : plat::kKnownFolders) EXPECT_TRUE(HostFolderExists(folder));
    // Tested in both directions: the folder must exist on a 64-bit machine and must be absent on
    // an x86 one.
    EXPECT_EQ(HostFolderExists(L"C:\\Windows\\SysWOW64"), sysroot::Is64Bit(p.arch));

    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"ProductName"), p.productName);
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"CurrentBuildNumber"), std::to_wstring(p.build));
    // From Windows 10 on the CurrentVersion text stays at 6.3, and the real number is in
    // CurrentMajorVersionNumber. Windows 7 (6, 1) gives "6.1"; both Windows 8.1 and Windows 11
    // give "6.3".
    const std::wstring version = p.major >= 10 ? L"6.3" : std::to_wstring(p.major) + L"." + std::to_wstring(p.minor);
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"CurrentVersion"), version);
    EXPECT_EQ(ReadDword(id::kCurrentVersionKey, L"CurrentMajorVersionNumber"), p.major >= 10 ? p.major : 0xFFFFFFFF);
    // A revision of 0 in the table means that the value must not be written at all, not that it is
    // written as zero.
    EXPECT_EQ(ReadDword(id::kCurrentVersionKey, L"UBR"), p.ubr ? p.ubr : 0xFFFFFFFF);
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"CSDVersion"),
              p.servicePackMajor ? L"Service Pack " + std::to_wstring(p.servicePackMajor) : L"<missing>");
    // The table holds an empty edition for the systems before 6.0, but the registry must have no
    // such value, so the expected text follows the major version.
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"EditionID"), p.major >= 6 ? p.editionId : L"<missing>");
    // 1 is VER_NT_WORKSTATION; domain controllers count as "Server" along with plain servers.
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"InstallationType"), p.major < 6          ? L"<missing>"
                                                                     : p.productType == 1 ? L"Client"
                                                                                          : L"Server");
    EXPECT_EQ(ReadDword(id::kCurrentVersionKey, L"InstallDate"), sysroot::kInstallDate);
    EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"RegisteredOwner"), sysroot::kRegisteredOwner);
    if (sysroot::Is64Bit(p.arch)) {
      EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"ProductName", KEY_WOW64_32KEY), p.productName);
    }
    EXPECT_EQ(ReadText(id::kProductOptionsKey, L"ProductType"), sysroot::ProductTypeName(p.productType));
    // The major number goes in the high byte and the minor in the low one: Service Pack 3 with
    // minor 0 is 3 << 8 | 0 = 768.
    EXPECT_EQ(ReadDword(id::kWindowsKey, L"CSDVersion"),
              static_cast<DWORD>(p.servicePackMajor << 8 | p.servicePackMinor));
    EXPECT_EQ(ReadText(id::kEnvironmentKey, L"PROCESSOR_ARCHITECTURE"), sysroot::ArchitectureName(p.arch));
    EXPECT_EQ(ReadText(id::kComputerNameKey, L"ComputerName"), sysroot::ComputerNameFor(p.productType));
    EXPECT_EQ(ReadDword(id::kMachineFactsKey, L"ProductInfo"), p.productInfo);
    EXPECT_EQ(ReadDword(id::kMachineFactsKey, L"SuiteMask"), p.suiteMask);
    EXPECT_EQ(ReadDword(id::kMachineFactsKey, L"ServerR2"), p.serverR2 ? 1u : 0u);
    EXPECT_EQ(ReadText(id::kMachineFactsKey, L"Profile"), plat::Utf8ToWideLossy(p.name));

    DWORD size = 0;
    // With no buffer the call only reports the size of the value.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, id::kCurrentVersionKey, L"DigitalProductId", RRF_RT_REG_BINARY, nullptr,
                           nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 164u);
    ULONGLONG shutdown = 0;
    size = sizeof(shutdown);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, id::kWindowsKey, L"ShutdownTime", RRF_RT_REG_BINARY, nullptr, &shutdown,
                           &size),
              ERROR_SUCCESS);
    // Converts Unix seconds to a FILETIME, which counts 100-nanosecond steps from 1601: 1714672800
    // + 11644473600 = 13359146400 seconds, times 10000000. The cast comes first so that the
    // arithmetic is unsigned 64-bit.
    EXPECT_EQ(shutdown, (static_cast<ULONGLONG>(sysroot::kShutdownTime) + 11644473600ull) * 10000000ull);
  }
}

// The order matters: Windows 11 writes a major version number, a UBR and an EditionID that XP does
// not have, so the second build passes only if it removes them.
TEST(SysrootMachine, RebuildingAsAnOlderSystemDropsTheNewerValues) {
  plat::testing::TempSysroot root;
  ASSERT_TRUE(sysroot::BuildMachineHere("win11-pro-x64"));
  ASSERT_TRUE(sysroot::BuildMachineHere("winxp-pro-x86"));
  EXPECT_EQ(ReadDword(id::kCurrentVersionKey, L"CurrentMajorVersionNumber"), 0xFFFFFFFFu);
  EXPECT_EQ(ReadDword(id::kCurrentVersionKey, L"UBR"), 0xFFFFFFFFu);
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"EditionID"), L"<missing>");
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"CurrentVersion"), L"5.1");
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"CSDVersion"), L"Service Pack 3");
  // And back to a 64-bit machine: its 32-bit view gets the identity again.
  ASSERT_TRUE(sysroot::BuildMachineHere("win2022-std-x64"));
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"ProductName", KEY_WOW64_32KEY), L"Windows Server 2022 Standard");
}

// The updates of a profile are listed; a machine rebuilt from another profile lists only its own.
TEST(SysrootMachine, HotfixListFollowsTheProfile) {
  plat::testing::TempSysroot root;
  const std::wstring key = plat::wmi::kHotfixKey;
  ASSERT_TRUE(sysroot::BuildMachineHere("win7-pro-x64"));
  EXPECT_EQ(ReadText((key + L"\\KB4474419").c_str(), L"Description"), L"Update");
  EXPECT_EQ(ReadText((key + L"\\KB4490628").c_str(), L"Description"), L"Update");
  ASSERT_TRUE(sysroot::BuildMachineHere("win10-pro-x64"));
  // The root is the same as before, so this fails if the rebuild merely adds to the list.
  EXPECT_EQ(ReadText((key + L"\\KB4474419").c_str(), L"Description"), L"<missing>");
}

// Drive C reports the profile's file system; a machine rebuilt from another profile reports its own.
TEST(SysrootMachine, DriveFileSystemFollowsTheProfile) {
  plat::testing::TempSysroot root;
  // FAT32 comes twice so that the change is tested both ways, to NTFS and back, in one root.
  const struct {
    const char* profile;
    const wchar_t* fileSystem;
  } cases[] = {{"winxp-pro-x86-fat32", L"FAT32"}, {"win10-pro-x64", L"NTFS"}, {"winxp-pro-x86-fat32", L"FAT32"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sysroot::BuildMachineHere(c.profile)) << c.profile;
    WCHAR fileSystem[32] = {};
    DWORD flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, &flags, fileSystem, 32)) << c.profile;
    EXPECT_STREQ(fileSystem, c.fileSystem) << c.profile;
    // Only NTFS keeps file access lists.
    EXPECT_EQ((flags & FILE_PERSISTENT_ACLS) != 0, std::wstring(c.fileSystem) == L"NTFS") << c.profile;
  }
  EXPECT_STREQ(sysroot::FindProfile(sysroot::kDefaultProfile)->fileSystem, L"NTFS");
}

TEST(SysrootMachine, BuildMachineTargetsTheGivenFolderAndRestoresTheRoot) {
  plat::testing::TempSysroot current;
  // The space in the folder name checks that such a path goes through the build whole.
  const std::string other = current.dir() + "/other machine";
  std::string error;
  // The unknown profile is tried first, while `other` does not exist yet, and its message has to
  // name the profile.
  EXPECT_FALSE(sysroot::BuildMachine(other, "no-such-profile", &error));
  EXPECT_NE(error.find("no-such-profile"), std::string::npos);
  ASSERT_TRUE(sysroot::BuildMachine(other, "win2019-std-x64", &error)) << error;
  // Comparing with a std::string compares the text. It shows that the scope inside BuildMachine
  // put the earlier root back.
  EXPECT_EQ(std::getenv("AGENT_SYSROOT"), current.dir());
  EXPECT_TRUE(std::filesystem::exists(other + "/registry.db"));
  EXPECT_TRUE(std::filesystem::is_directory(other + "/c/Windows/System32"));
  // The machine in force was not touched.
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"ProductName"), L"<missing>");
}

// The command-line tool, run as a user would run it.
int RunTool(const std::string& command, std::string& output) {
  // popen runs the command through the shell, so quotes and redirections in `command` work. Only
  // standard output is captured unless the command adds 2>&1.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  // pclose waits for the child and returns a packed status, from which the exit code has to be
  // extracted; a child ended by a signal gives -1. Output is appended, so callers clear the string
  // between runs.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SysrootTool, CreatesAMachineAndListsProfiles) {
  plat::testing::TempSysroot scratch;
  const std::string tool = SYSROOT_TOOL;
  std::string out;
  // The single quotes keep a path with spaces in one argument.
  ASSERT_EQ(RunTool("'" + tool + "' profiles", out), 0);
  for (const auto& p : sysroot::Profiles()) EXPECT_NE(out.find(p.name), std::string::npos) << p.name;

  const std::string dir = scratch.dir() + "/machine";
  out.clear();
  ASSERT_EQ(RunTool("'" + tool + "' create '" + dir + "' --profile win7-pro-x86", out), 0) << out;
  EXPECT_TRUE(std::filesystem::exists(dir + "/registry.db"));
  // The tool ran as a separate process and left this one's environment alone, so the test has to
  // switch to the new machine itself before reading its registry.
  setenv("AGENT_SYSROOT", dir.c_str(), 1);
  EXPECT_EQ(ReadText(id::kCurrentVersionKey, L"ProductName"), L"Windows 7 Professional");
  // Child processes inherit the environment, so the runs below start with the scratch root again.
  setenv("AGENT_SYSROOT", scratch.dir().c_str(), 1);

  out.clear();
  // The tool tells two failures apart: 1 when a well-formed command cannot be carried out, as with
  // this unknown profile, and 2 with the usage text when the command line itself is not
  // understood.
  EXPECT_EQ(RunTool("'" + tool + "' create '" + dir + "' --profile nothing 2>&1", out), 1);
  EXPECT_EQ(RunTool("'" + tool + "' bogus 2>&1", out), 2);
}

}  // namespace
