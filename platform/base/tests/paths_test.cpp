#include "platform/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/ownerfiles.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "platform/base/tests/current_folder_scope.h"

namespace {

namespace fs = std::filesystem;

TEST(Paths, NormalizesWindowsPaths) {
  struct Case {
    std::wstring in;
    std::wstring out;  // empty: fails with `error`
    DWORD error;
  };
  const std::vector<Case> cases = {
      {L"c:\\Windows\\System32", L"C:\\Windows\\System32", 0},
      {L"C:/Program Files//Agent/", L"C:\\Program Files\\Agent", 0},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c", 0},
      {L"\\\\?\\C:\\x", L"C:\\x", 0},
      {L"C:", L"C:\\", 0},
      {L"Z:\\usr\\lib", L"Z:\\usr\\lib", 0},  // the host's tree, named outright
      // Trailing dots and blanks are no part of a name; a component of nothing else is dropped.
      {L"C:\\dir\\file.txt.", L"C:\\dir\\file.txt", 0},
      {L"C:\\dir\\file.txt . .", L"C:\\dir\\file.txt", 0},
      {L"C:\\dir. \\sub", L"C:\\dir\\sub", 0},
      {L"C:\\dir\\...", L"C:\\dir", 0},
      {L"C:\\a\\ \\b", L"C:\\a\\b", 0},
      {L"C:\\a\\.. \\b", L"C:\\a\\b", 0},  // not a way up
      {L"\\\\?\\C:\\a\\b.", L"C:\\a\\b", 0},
      {L"C:\\ .leading", L"C:\\ .leading", 0},
      // Names that only look like devices.
      {L"C:\\x\\COM0", L"C:\\x\\COM0", 0},
      {L"C:\\x\\LPT10.txt", L"C:\\x\\LPT10.txt", 0},
      {L"C:\\x\\NULL", L"C:\\x\\NULL", 0},
      {L"C:\\x\\console.log", L"C:\\x\\console.log", 0},
      {L"C:\\NUL\\x", L"C:\\NUL\\x", 0},  // a device only as the last component
      // Never above the root of a drive.
      {L"", L"", ERROR_PATH_NOT_FOUND},
      {L"C:\\..\\x", L"", ERROR_PATH_NOT_FOUND},
      {L"C:\\a\\..\\..\\x", L"", ERROR_PATH_NOT_FOUND},
      {L"C:..\\x", L"", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\C:\\..\\x", L"", ERROR_PATH_NOT_FOUND},
      {L"Z:\\..\\x", L"", ERROR_PATH_NOT_FOUND},
      // Shares, devices and other objects are nothing on this machine.
      {L"\\\\server\\share\\x", L"", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share\\x", L"", ERROR_BAD_NETPATH},
      {L"\\\\?\\unc\\server", L"", ERROR_BAD_NETPATH},
      {L"//?/UNC/server/share", L"", ERROR_BAD_NETPATH},
      {L"\\\\?\\Volume{1}\\x", L"", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\C:x", L"", ERROR_PATH_NOT_FOUND},
      {L"\\\\.\\C:\\x", L"", ERROR_FILE_NOT_FOUND},
      {L"\\\\.\\NUL", L"", ERROR_FILE_NOT_FOUND},
      // The system's device names as the last component, in any case, with any extension.
      {L"CON", L"", ERROR_FILE_NOT_FOUND},
      {L"nul", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\dir\\NUL", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\dir\\nul.txt", L"", ERROR_FILE_NOT_FOUND},
      {L"Aux.log.bak", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\prn ", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\con .txt", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\Com1", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\lpt9.txt", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\COM\u00B9", L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\x\\NUL.\\", L"", ERROR_FILE_NOT_FOUND},
      {L"\\\\?\\C:\\x\\nul", L"", ERROR_FILE_NOT_FOUND},
      // Names the system cannot hold.
      {L"C:\\a\\b?c", L"", ERROR_INVALID_NAME},
      {L"C:\\a\\b:c", L"", ERROR_INVALID_NAME},
      {L"C:\\a\\b\x01", L"", ERROR_INVALID_NAME},
      {L"1:\\x", L"", ERROR_INVALID_DRIVE},
      // The host's tree is reached by an absolute path only.
      {L"Z:", L"", ERROR_PATH_NOT_FOUND},
      {L"Z:etc\\passwd", L"", ERROR_PATH_NOT_FOUND},
      {L"z:..\\etc", L"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.in));
    std::wstring n;
    SetLastError(0);
    const bool ok = plat::NormalizeWindowsPath(c.in, n);
    if (c.out.empty()) {
      EXPECT_FALSE(ok) << plat::WideToUtf8Lossy(n);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(n, c.out);
    // A normalised path is its own normal form.
    std::wstring again;
    ASSERT_TRUE(plat::NormalizeWindowsPath(n, again));
    EXPECT_EQ(again, n);
  }
}

TEST(Paths, MapsCaseInsensitivelyOntoTheSystemRoot) {
  plat::testing::TempSysroot root;
  std::filesystem::create_directories(root.Host("c/Program Files/Maker"));
  std::string host;
  ASSERT_TRUE(plat::MapPath(L"C:\\PROGRAM FILES\\maker\\New.ini", host));
  EXPECT_EQ(host, root.Host("c/Program Files/Maker/New.ini"));
  // A drive other than C exists only while its folder does.
  EXPECT_FALSE(plat::MapPath(L"d:\\x", host));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::filesystem::create_directories(root.Host("d"));
  ASSERT_TRUE(plat::MapPath(L"d:\\x", host));
  EXPECT_EQ(host, root.Host("d/x"));
  EXPECT_EQ(plat::HostToWindowsPath(root.Host("c/Program Files/Maker")), L"C:\\Program Files\\Maker");
  EXPECT_EQ(plat::HostToWindowsPath("/usr/lib"), L"Z:\\usr\\lib");
  ASSERT_TRUE(plat::MapPath(L"Z:\\usr\\lib", host));
  EXPECT_EQ(host, "/usr/lib");
}

// A program started outside the machine (this test, from the build tree) gets the System folder as
// its current directory, so no relative name, whatever it says, leaves the machine.
TEST(Paths, RelativeNamesStayInsideTheMachine) {
  plat::testing::TempSysroot root;
  CurrentFolderScope restore;
  EXPECT_EQ(plat::CurrentDirectory(), L"C:\\Windows\\System32");
  fs::create_directories(root.Host("c/Work/Sub"));
  struct Case {
    const wchar_t* cwd;  // null: as the process started (those cases come first)
    const wchar_t* in;
    const char* host;  // below the system root; null: fails with `error`
    DWORD error;
  };
  const std::vector<Case> cases = {
      {nullptr, L"etc\\passwd", "c/Windows/System32/etc/passwd", 0},
      {nullptr, L"..\\..\\etc\\passwd", "c/etc/passwd", 0},
      {nullptr, L"..\\..\\..\\etc\\passwd", nullptr, ERROR_PATH_NOT_FOUND},
      {nullptr, L"\\etc\\passwd", "c/etc/passwd", 0},
      {nullptr, L".", "c/Windows/System32", 0},
      {nullptr, L"C:etc", "c/etc", 0},
      {nullptr, L"CON", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, L"nul.txt", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, L"Z:etc\\passwd", nullptr, ERROR_PATH_NOT_FOUND},
      {nullptr, L"\\\\?\\UNC\\host\\share\\etc\\passwd", nullptr, ERROR_BAD_NETPATH},
      {nullptr, L"UNC\\host\\share", "c/Windows/System32/UNC/host/share", 0},
      {L"C:\\work\\SUB", L"file.txt", "c/Work/Sub/file.txt", 0},
      {L"C:\\work\\SUB", L"..\\..\\x", "c/x", 0},
      {L"C:\\work\\SUB", L"..\\..\\..\\x", nullptr, ERROR_PATH_NOT_FOUND},
      {L"C:\\work\\SUB", L"\\x", "c/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.in));
    if (c.cwd != nullptr) {
      ASSERT_TRUE(plat::SetCurrentDirectoryPath(c.cwd));
    }
    std::string host;
    SetLastError(0);
    const bool ok = plat::MapPath(c.in, host);
    if (c.host == nullptr) {
      EXPECT_FALSE(ok) << host;
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_EQ(host, root.Host(c.host));
    }
  }
}

TEST(Paths, CurrentDirectoryCannotBeTheHostsTree) {
  plat::testing::TempSysroot root;
  CurrentFolderScope restore;
  const std::wstring before = plat::CurrentDirectory();
  for (const wchar_t* folder : {L"Z:\\", L"Z:\\tmp", L"\\\\?\\Z:\\usr"}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(folder));
    SetLastError(0);
    EXPECT_FALSE(SetCurrentDirectoryW(folder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(plat::CurrentDirectory(), before);
  }
  ASSERT_TRUE(SetCurrentDirectoryW(L"c:\\"));
  WCHAR buffer[MAX_PATH] = {};
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 3u);
  EXPECT_STREQ(buffer, L"C:\\");
}

// The file functions go through the same mapping: a file made by a bare name lands in the current
// directory of the machine, never beside the program in the host's tree, and a device name
// makes no file anywhere.
TEST(Paths, BareFileNamesLandInTheMachine) {
  plat::testing::TempSysroot root;
  CurrentFolderScope restore;
  fs::create_directories(root.Host("c/Windows/System32"));
  char hostCwd[PATH_MAX] = {};
  ASSERT_NE(getcwd(hostCwd, sizeof(hostCwd)), nullptr);
  const std::string probe = "paths-test-probe-" + std::to_string(getpid()) + ".txt";
  const std::wstring wideProbe = plat::Utf8ToWideLossy(probe);

  HANDLE file =
      CreateFileW(wideProbe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(root.Host("c/Windows/System32/" + probe)));
  EXPECT_FALSE(fs::exists(std::string(hostCwd) + "/" + probe));
  EXPECT_TRUE(DeleteFileW(wideProbe.c_str()));

  for (const wchar_t* device : {L"NUL", L"con.txt", L"C:\\Windows\\System32\\aux"}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(device));
    SetLastError(0);
    EXPECT_EQ(CreateFileW(device, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(device));
  }
  for (const auto& entry : fs::directory_iterator(root.Host("c/Windows/System32"))) ADD_FAILURE() << entry.path();
}

// A zero inside a component would end the host path early: "C:\..<zero>" would reach the system
// root's own folder. It is refused like any other control character.
TEST(Paths, ZeroInsideAComponent) {
  std::wstring n;
  EXPECT_FALSE(plat::NormalizeWindowsPath(std::wstring_view(L"C:\\..\0", 6), n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(plat::NormalizeWindowsPath(std::wstring_view(L"C:\\a\0b", 6), n));
}

TEST(Paths, DrivePathsNeedASystemRoot) {
  plat::testing::ScopedEnv noRoot("AGENT_SYSROOT", nullptr);
  std::string host;
  EXPECT_FALSE(plat::MapPath(L"C:\\Windows", host));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// SQLite is handed the host path of a database; a secret one is owner-only before SQLite opens it.
TEST(Paths, DatabaseHostPathsForSqlite) {
  plat::testing::TempSysroot root;
  std::filesystem::create_directories(root.Host("c/Data"));
  const std::string expected = root.Host("c/Data/client.db");
  const DWORD needed = GetDatabaseHostPathA("c:\\DATA\\client.db", 0, nullptr, 0);
  ASSERT_EQ(needed, expected.size() + 1);
  std::string host(needed, '#');
  EXPECT_EQ(GetDatabaseHostPathA("c:\\DATA\\client.db", 0, host.data(), needed - 1), needed) << "one short";
  EXPECT_EQ(host, std::string(needed, '#'));
  ASSERT_EQ(GetDatabaseHostPathA("c:\\DATA\\client.db", 0, host.data(), needed), needed - 1);
  EXPECT_EQ(host.c_str(), expected);
  EXPECT_FALSE(std::filesystem::exists(expected)) << "a plain look-up makes no file";

  const mode_t umaskWas = umask(0);
  GetDatabaseHostPathA("c:\\DATA\\client.db", DATABASE_PATH_OWNER_ONLY, nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(expected)) << "nor does asking the size";
  ASSERT_EQ(GetDatabaseHostPathA("c:\\DATA\\client.db", DATABASE_PATH_OWNER_ONLY, host.data(), needed), needed - 1);
  umask(umaskWas);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Refused {
    const char* path;
    DWORD flags;
    DWORD error;
  };
  const std::vector<Refused> refused = {
      {nullptr, 0, ERROR_INVALID_PARAMETER},
      {"c:\\Data\\client.db", 0x10, ERROR_INVALID_PARAMETER},
      {"c:\\Data\\\xff.db", 0, ERROR_NO_UNICODE_TRANSLATION},
      {"q:\\client.db", 0, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(GetDatabaseHostPathA(r.path, r.flags, host.data(), needed), 0u) << (r.path ? r.path : "null");
    EXPECT_EQ(GetLastError(), r.error) << (r.path ? r.path : "null");
  }
}

// An existing file spelled as it is takes a shorter way to its host path: every shape of path gets
// the full mapping's answer all the same, and an existing file the owner-only fix-up.
TEST(Paths, DatabaseHostPathIsTheMappingsAnswer) {
  plat::testing::TempSysroot root;
  for (const char* folder : {"c/Data/Sub", "c/Twin", "d/Keep"}) std::filesystem::create_directories(root.Host(folder));
  for (const char* file :
       {"c/Data/exact.db", "c/Data/lower.db", "c/Data/Sub/deep.db", "c/Twin/a.db", "c/Twin/A.db", "d/Keep/other.db"}) {
    std::ofstream(root.Host(file)) << "x";
  }
  CurrentFolderScope cwd;
  ASSERT_TRUE(plat::SetCurrentDirectoryPath(L"C:\\Data"));
  const std::vector<const char*> paths = {
      "C:\\Data\\exact.db",            // as spelled
      "c:/Data//exact.db",             // other separators, lower-case drive
      "C:\\Data\\Sub\\..\\exact.db.",  // dots resolved, trailing dot dropped
      "C:\\DATA\\exact.db",            // a folder spelled otherwise
      "C:\\Data\\LOWER.db",            // the file spelled otherwise
      "C:\\Data\\Sub\\deep.db",
      "C:\\Twin\\a.db",  // both spellings exist: each finds its own
      "C:\\Twin\\A.db",
      "C:\\Data\\missing.db",     // no file yet
      "C:\\Nowhere\\missing.db",  // no folder either
      "C:\\Data\\Sub",            // a folder
      "C:\\",                     // the drive's root
      "D:\\Keep\\other.db",       // another drive
      "D:\\keep\\OTHER.db",
      "exact.db",  // relative to the current folder
      "Sub\\deep.db",
  };
  const std::string zPath = "Z:" + root.Host("c/Data/exact.db");
  std::vector<std::string> all(paths.begin(), paths.end());
  all.push_back(zPath);
  for (const std::string& path : all) {
    std::wstring wide;
    ASSERT_TRUE(plat::Utf8ToWide(path, wide));
    std::string mapped;
    ASSERT_TRUE(plat::MapPath(wide, mapped)) << path;
    std::string host(4096, '#');
    const DWORD got = GetDatabaseHostPathA(path.c_str(), 0, host.data(), static_cast<DWORD>(host.size()));
    ASSERT_EQ(got, mapped.size()) << path;
    EXPECT_EQ(host.substr(0, got), mapped) << path;
  }

  // An existing database an earlier version left readable by all, reached by the short way and by
  // the full mapping: the file and its side files become the owner's alone.
  for (const char* path : {"C:\\Data\\exact.db", "C:\\Data\\LOWER.db"}) {
    std::string mapped;
    std::wstring wide;
    ASSERT_TRUE(plat::Utf8ToWide(path, wide));
    ASSERT_TRUE(plat::MapPath(wide, mapped));
    std::ofstream(mapped + "-wal") << "w";
    for (const std::string& file : {mapped, mapped + "-wal"}) ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    std::string host(4096, '#');
    ASSERT_EQ(GetDatabaseHostPathA(path, DATABASE_PATH_OWNER_ONLY, host.data(), static_cast<DWORD>(host.size())),
              mapped.size());
    for (const std::string& file : {mapped, mapped + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

}  // namespace
