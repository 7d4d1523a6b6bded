// Logons and impersonation: which logons are given, and the calling thread's identity record.
#include "platform/security/logon.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/handles.h"

namespace {

// Each row is one LogonUserA call with its expected outcome. A successful row must return a token
// that CloseHandle accepts, and a failing row must set the exact error and null the token.
TEST(Logon, OnlyNewCredentialsLogonsAreGiven) {
  struct Case {
    const char* user;
    DWORD type, provider;
    bool tokenOut;
    DWORD error;  // 0: the logon succeeds
  };
  const std::vector<Case> cases = {
      {"NetworkService", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, true, 0},
      {"anyone", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_DEFAULT, true, 0},
      {"anyone", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, true, ERROR_LOGON_FAILURE},
      {"anyone", LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_WINNT50, true, ERROR_LOGON_FAILURE},
      {"anyone", LOGON32_LOGON_NEW_CREDENTIALS, 7, true, ERROR_INVALID_PARAMETER},
      {nullptr, LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, true, ERROR_INVALID_PARAMETER},
      {"anyone", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "(null)") + " type " + std::to_string(c.type));
    // A non-null start value makes the later null check meaningful: on failure the call itself
    // must have cleared the token.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    // Reset for each row, so an error left by the row before cannot pass for this one's.
    SetLastError(0);
    const BOOL ok = LogonUserA(c.user, "NT AUTHORITY", "", c.type, c.provider, c.tokenOut ? &token : nullptr);
    if (c.error == 0) {
      ASSERT_TRUE(ok);
      EXPECT_NE(token, nullptr);
      EXPECT_TRUE(CloseHandle(token));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      // Without an out pointer nothing could be written, and token still holds 1.
      if (c.tokenOut) {
        EXPECT_EQ(token, nullptr);
      }
    }
  }
  // Two rows above logged on successfully, yet a logon alone must not change the thread's
  // identity.
  EXPECT_FALSE(plat::CurrentThreadIdentity().impersonating);
}

TEST(Logon, ImpersonationOutlivesTheTokenAndEndsWithRevert) {
  // The steps are compared exactly at the end, so those of earlier logons have to go first.
  plat::ClearThreadIdentitySteps();
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserA("NetworkService", "NT AUTHORITY", "", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50,
                         &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  // Closed before the identity is read, to show that impersonation does not need the handle to
  // stay open.
  ASSERT_TRUE(CloseHandle(token));

  const plat::ThreadIdentity during = plat::CurrentThreadIdentity();
  EXPECT_TRUE(during.impersonating);
  EXPECT_EQ(during.domain, "NT AUTHORITY");
  EXPECT_EQ(during.user, "NetworkService");
  // Another thread keeps its own identity.
  plat::ThreadIdentity other;
  // The join ends the lambda's use of other before it is read.
  std::thread([&other] { other = plat::CurrentThreadIdentity(); }).join();
  EXPECT_FALSE(other.impersonating);

  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(plat::CurrentThreadIdentity().impersonating);
  EXPECT_TRUE(plat::CurrentThreadIdentity().user.empty());
  // Closing the token and reading the identity leave no step; only the logon, the impersonation
  // and the revert do.
  const std::vector<std::string> steps = {"logon NT AUTHORITY\\NetworkService",
                                          "impersonate NT AUTHORITY\\NetworkService", "revert"};
  EXPECT_EQ(plat::ThreadIdentitySteps(), steps);
}

TEST(Logon, ImpersonatingWhatIsNoLogonTokenFails) {
  plat::ClearThreadIdentitySteps();
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserA("u", "", "", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_DEFAULT, &token));
  // The variable keeps the closed handle's value, so the loop tries a stale handle and then a null
  // one.
  ASSERT_TRUE(CloseHandle(token));
  for (HANDLE handle : {token, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(ImpersonateLoggedOnUser(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  EXPECT_FALSE(plat::CurrentThreadIdentity().impersonating);
  // Neither failed impersonation is recorded, and with an empty domain the step has no backslash
  // before the user.
  EXPECT_EQ(plat::ThreadIdentitySteps(), std::vector<std::string>{"logon u"});
}

}  // namespace
