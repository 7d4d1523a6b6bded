// Dates of answers as SYSTEMTIME and the user's preconfigured proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/inet_handles.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"

namespace {

TEST(InetSettingsTest, HttpDatesInEveryFormBecomeUtcSystemTimes) {
  struct Case {
    const char* text;
    bool ok;
    // Initialisers follow SYSTEMTIME's order: year, month, day of week with Sunday as 0, day, then
    // the time. So {2026, 12, 5, 18, 2, 43, 9, 0} is Friday 18 December 2026 at 02:43:09.
    SYSTEMTIME want;
  };
  // The first three rows write one instant in the three date forms of HTTP, so they share one
  // answer; the two-digit year 94 must become 1994.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, {1994, 11, 0, 6, 8, 49, 37, 0}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, {1994, 11, 0, 6, 8, 49, 37, 0}},
      {"Sun Nov  6 08:49:37 1994", true, {1994, 11, 0, 6, 8, 49, 37, 0}},
      {"Fri, 18 Dec 2026 02:43:09 GMT", true, {2026, 12, 5, 18, 2, 43, 9, 0}},
      {"yesterday", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SYSTEMTIME t{};
    EXPECT_EQ(plat::http::ParseHttpDate(c.text, t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.wYear, c.want.wYear);
    EXPECT_EQ(t.wMonth, c.want.wMonth);
    EXPECT_EQ(t.wDayOfWeek, c.want.wDayOfWeek);
    EXPECT_EQ(t.wDay, c.want.wDay);
    EXPECT_EQ(t.wHour, c.want.wHour);
    EXPECT_EQ(t.wMinute, c.want.wMinute);
    EXPECT_EQ(t.wSecond, c.want.wSecond);
  }
}

TEST(InetSettingsTest, ThePreconfiguredProxyIsTheUsersEnabledSetting) {
  plat::testing::TempSysroot root;
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto set = [key](const wchar_t* enable, DWORD on, const std::wstring& server) {
    RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.out(), nullptr),
              ERROR_SUCCESS);
    // A null name leaves the enable value unwritten. The rows share one key that is not cleared
    // between them, so the null row has to come before those that write ProxyEnable.
    if (enable != nullptr) {
      RegSetValueExW(k.get(), enable, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    }
    RegSetValueExW(k.get(), L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
  };
  EXPECT_EQ(plat::http::PreconfiguredProxy(), "");
  struct Case {
    const wchar_t* enableName;
    DWORD enabled;
    const wchar_t* server;
    const char* want;
  };
  // A server text alone is not enough: the enable value must exist and be other than 0. From a
  // list the http entry wins even in second place (h:3); without one the first entry is taken
  // (s:2).
  const std::vector<Case> cases = {
      {nullptr, 0, L"p:1", ""},
      {L"ProxyEnable", 0, L"p:1", ""},
      {L"ProxyEnable", 1, L"p:1", "p:1"},
      {L"ProxyEnable", 1, L"https=s:2;http=h:3", "h:3"},
      {L"ProxyEnable", 1, L"https=s:2;ftp=f:4", "s:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    set(c.enableName, c.enabled, c.server);
    EXPECT_EQ(plat::http::PreconfiguredProxy(), c.want);
  }
}

}  // namespace
