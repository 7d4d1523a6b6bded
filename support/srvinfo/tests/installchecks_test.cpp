// The installation checks: older and newer agents and consoles than the caller's own version.
#include <gtest/gtest.h>

#include <string>

#include "support/srvinfo/srvinfo.h"
#include "support/srvinfo/tests/srvinfo_fixture.h"

namespace {

using srvinfo_test::SrvInfoTest;
using srvinfo_test::View;

// The major version decides first: 9.5 is older than 10.0 although its minor version is higher,
// and 10.2 is newer by its minor version alone. The two agents sit in different registry views, so
// both views have to be searched.
TEST_F(SrvInfoTest, AgentChecksReturnTheFirstOlderAndTheFirstNewer) {
  AddAppPath(L"agentsvc905.exe", L"C:\\Old\\", View::Bits32);
  AddAppPath(L"agentsvc1002.exe", L"C:\\New\\", View::Bits64);
  const BYTE own[2] = {10, 0};
  BYTE found[2] = {0xEE, 0xEE};
  int error = -1;
  ASSERT_TRUE(IsOldClientAgentInstalled(own, found, &error));
  EXPECT_EQ(found[0], 9);
  EXPECT_EQ(found[1], 5);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(IsNewClientAgentInstalled(own, found, &error));
  EXPECT_EQ(found[0], 10);
  EXPECT_EQ(found[1], 2);
}

TEST_F(SrvInfoTest, AgentOfTheOwnVersionIsNeitherOlderNorNewer) {
  AddAppPath(L"agentsvc1000.exe", L"C:\\Agent\\", View::Bits64);
  const BYTE own[2] = {10, 0};
  // Both checks share one signature and must behave alike. The result is filled with 0xEE first,
  // so the zeros prove that it is cleared when nothing matches. Each of the three pointers is
  // required.
  for (auto check : {&IsOldClientAgentInstalled, &IsNewClientAgentInstalled}) {
    BYTE found[2] = {0xEE, 0xEE};
    int error = -1;
    EXPECT_FALSE(check(own, found, &error));
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(found[1], 0);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(check(nullptr, found, &error));
    EXPECT_FALSE(check(own, nullptr, &error));
    EXPECT_FALSE(check(own, found, nullptr));
  }
}

TEST_F(SrvInfoTest, ConsoleChecksGiveTheSubkeyNameNotAFolder) {
  AddAppPath(L"hubsvc760.exe", L"C:\\Old Console\\", View::Bits32);
  AddAppPath(L"HubSvc1005.exe", L"C:\\New Console\\", View::Bits32);
  const BYTE own[2] = {10, 0};
  CONSOLE_INFO console;
  int error = -1;
  ASSERT_TRUE(IsNewAdminConsoleInstalled(own, &console, &error));
  EXPECT_EQ(std::wstring(console.subKey), L"HubSvc1005.exe");
  EXPECT_EQ(console.major, 10);
  EXPECT_EQ(console.minor, 5);
  // Two consoles are registered, yet the result is a single entry with no link to a following one.
  EXPECT_EQ(console.next, nullptr);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(IsOldAdminConsoleInstalled(own, &console, &error));
  EXPECT_EQ(std::wstring(console.subKey), L"hubsvc760.exe");
  EXPECT_EQ(console.minor, 60);

  const BYTE newest[2] = {11, 0};
  // The structure still holds hubsvc760.exe from the call before, so the empty name shows that a
  // search without a match clears it. Neither 7.60 nor 10.5 is newer than 11.0.
  EXPECT_FALSE(IsNewAdminConsoleInstalled(newest, &console, &error));
  EXPECT_EQ(std::wstring(console.subKey), L"");  // cleared
  EXPECT_FALSE(IsOldAdminConsoleInstalled(own, nullptr, &error));
}

// The answer is FALSE for a real version and for a null one alike.
TEST(UninstallOldClientAgent, DoesNothing) {
  BYTE version[2] = {10, 0};
  EXPECT_FALSE(UninstallOldClientAgent(version, 1));
  EXPECT_FALSE(UninstallOldClientAgent(nullptr, 0));
}

}  // namespace
