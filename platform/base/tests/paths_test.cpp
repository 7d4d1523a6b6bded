#include "platform/base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/testkit.h"

namespace {

TEST(Paths, NormalizesWindowsPaths) {
  struct Case {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"c:\\Windows\\System32", L"C:\\Windows\\System32"},
      {L"C:/Program Files//Agent/", L"C:\\Program Files\\Agent"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
      {L"\\\\?\\C:\\x", L"C:\\x"},
      {L"C:", L"C:\\"},
  };
  for (const auto& c : cases) {
    std::wstring n;
    ASSERT_TRUE(plat::NormalizeWindowsPath(c.in, n));
    EXPECT_EQ(n, c.out);
  }
  std::wstring n;
  EXPECT_FALSE(plat::NormalizeWindowsPath(L"", n));
  EXPECT_FALSE(plat::NormalizeWindowsPath(L"C:\\..\\x", n));
  EXPECT_FALSE(plat::NormalizeWindowsPath(L"\\\\server\\share\\x", n));
  EXPECT_FALSE(plat::NormalizeWindowsPath(L"C:\\a\\b?c", n));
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

TEST(Paths, DrivePathsNeedASystemRoot) {
  plat::testing::ScopedEnv noRoot("AGENT_SYSROOT", nullptr);
  std::string host;
  EXPECT_FALSE(plat::MapPath(L"C:\\Windows", host));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
