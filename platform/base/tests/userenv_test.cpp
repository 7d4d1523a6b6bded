/*
 * Checks how the folder shared by all users is returned: the text itself, and the size reported
 * for large, short and absent buffers.
 */
#include "platform/base/userenv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UserEnv, AllUsersProfileFolderFollowsTheBufferRules) {
  WCHAR folder[MAX_PATH] = {};
  DWORD chars = MAX_PATH;
  ASSERT_TRUE(GetAllUsersProfileDirectoryW(folder, &chars));
  EXPECT_EQ(std::wstring(folder), L"C:\\ProgramData");
  // "C:\ProgramData" has 14 characters, and the terminator is counted too.
  EXPECT_EQ(chars, 15u);

  // Too small by one: nothing written, the size needed reported.
  WCHAR small[14];
  std::fill(std::begin(small), std::end(small), L'#');
  chars = 14;
  EXPECT_FALSE(GetAllUsersProfileDirectoryW(small, &chars));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(chars, 15u);
  EXPECT_EQ(small[0], L'#');

  // Asking with no buffer is how a caller learns the size.
  chars = 0;
  EXPECT_FALSE(GetAllUsersProfileDirectoryW(nullptr, &chars));
  EXPECT_EQ(chars, 15u);
  EXPECT_FALSE(GetAllUsersProfileDirectoryW(folder, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
