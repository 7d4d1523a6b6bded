/*
 * Tests date and time text at two levels: the platform's formatting calls with explicit locales
 * and pictures, and the FormatDate family on top, which takes its default pictures from a resource
 * module. One fixed moment serves nearly all cases, so the expected texts can be written out in
 * full. The last test is a single sequence in which each step relies on the module and settings
 * the earlier steps left.
 */
#include "deploy/buildfetch/datetime.h"

#include <gtest/gtest.h>

#include <string>

#include "deploy/buildfetch/tests/fixture.h"
#include "platform/sysinfo/datefmt.h"
#include "standins/testing/install.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;

// The third field is the day of the week, counted from Sunday as 0, so 5 is Friday; the day of the
// month, 3, follows it.
const SYSTEMTIME kFriday = {2026, 7, 5, 3, 14, 5, 9, 42};

TEST(DateFormat, PicturesOfDateAndTime) {
  struct Case {
    bool date;
    LCID locale;
    const wchar_t* picture;  // null: the locale's
    DWORD flags;
    const wchar_t* text;
  };
  // Text between single quotes is copied as it stands and a doubled quote inside it gives one
  // quote, which is why the d after 'quoted' stays a letter. In times, hh turns 14 into 02 and a
  // single t gives just P.
  const Case cases[] = {
      {true, 0x0409, L"dddd, MMMM d, yyyy", 0, L"Friday, July 3, 2026"},
      {true, 0x0409, L"ddd dd MMM yy", 0, L"Fri 03 Jul 26"},
      {true, 0x0409, L"d'.' M'. ''quoted'' d' yyyy", 0, L"3. 7. 'quoted' d 2026"},
      {true, 0x0409, nullptr, 0, L"7/3/2026"},
      {true, 0x0409, nullptr, DATE_LONGDATE, L"Friday, July 3, 2026"},
      {true, 0x0407, nullptr, 0, L"03.07.2026"},
      {false, 0x0409, nullptr, 0, L"2:05:09 PM"},
      {false, 0x0409, L"hh:mm:ss tt", 0, L"02:05:09 PM"},
      {false, 0x0407, nullptr, 0, L"14:05:09"},
      {false, 0x0409, L"H'h' m t", 0, L"14h 5 P"},
  };
  for (const Case& c : cases) {
    WCHAR text[64] = {};
    const int n = c.date ? GetDateFormatW(c.locale, c.flags, &kFriday, c.picture, text, 64)
                         : GetTimeFormatW(c.locale, c.flags, &kFriday, c.picture, text, 64);
    // The returned count includes the terminator: "14:05:09" gives 9.
    EXPECT_EQ(n, static_cast<int>(std::wstring(c.text).size() + 1)) << c.text;
    EXPECT_STREQ(text, c.text);
  }
  WCHAR small[4] = {};
  // "2026-07" needs 8 characters with its terminator, so 4 are refused, and a size of 0 asks for
  // that number without writing.
  EXPECT_EQ(GetDateFormatW(0x0409, 0, &kFriday, L"yyyy-MM", small, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetDateFormatW(0x0409, 0, &kFriday, L"yyyy-MM", nullptr, 0), 8);
  SYSTEMTIME bad = kFriday;
  bad.wMonth = 13;
  EXPECT_EQ(GetDateFormatW(0x0409, 0, &bad, L"MMMM", small, 4), 0);
}

TEST(DateFormat, LocaleItems) {
  struct Case {
    DWORD type;
    const wchar_t* text;
  };
  // Names follow each other by number, months from January and days from Monday. Monday plus 4 is
  // therefore Friday, unlike SYSTEMTIME, which counts from Sunday.
  const Case cases[] = {{LOCALE_SMONTHNAME1, L"January"},          {LOCALE_SMONTHNAME1 + 11, L"December"},
                        {LOCALE_SABBREVMONTHNAME1 + 8, L"Sep"},    {LOCALE_SDAYNAME1, L"Monday"},
                        {LOCALE_SDAYNAME1 + 6, L"Sunday"},         {LOCALE_SABBREVDAYNAME1 + 4, L"Fri"},
                        {LOCALE_SLONGDATE, L"dddd, MMMM d, yyyy"}, {LOCALE_ILANGUAGE, L"0409"}};
  for (const Case& c : cases) {
    WCHAR text[64] = {};
    EXPECT_GT(GetLocaleInfoW(0x0409, c.type, text, 64), 0) << c.type;
    EXPECT_STREQ(text, c.text);
  }
  WCHAR text[64] = {};
  EXPECT_EQ(GetLocaleInfoW(0x0409, 0x7777, text, 64), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

class DateTimeTextTest : public testing::MachineTest {};

TEST_F(DateTimeTextTest, PicturesComeFromTheResourceModule) {
  WCHAR text[64] = {};
  SetLocaleResourceFolder(agent.c_str());
  EXPECT_FALSE(FormatDate(&kFriday, text, 64, nullptr));  // no module yet: tried again next time
  standins::testing::InstallModule(AgentHost(), "agentres.dll");
  // The strings 3098 and 3099 are the pictures that the date and time texts below come out in;
  // 1033 is 0x0409, the locale of the tests above.
  WriteHostFile(AgentHost("agentres.ini"), "[Strings]\r\n3100=1033\r\n3121=0\r\n3098=yyyy-MM-dd\r\n3099=HH.mm\r\n");
  ASSERT_TRUE(FormatDate(&kFriday, text, 64, nullptr));
  EXPECT_STREQ(text, L"2026-07-03");
  ASSERT_TRUE(FormatTime(&kFriday, text, 64, nullptr));
  EXPECT_STREQ(text, L"14.05");
  // A picture given by the caller wins over the module's.
  ASSERT_TRUE(FormatDate(&kFriday, text, 64, L"d/M"));
  EXPECT_STREQ(text, L"3/7");
  ASSERT_TRUE(FormatDateEx(&kFriday, text, 64, nullptr, 0));  // flag not 1: the locale's long date
  EXPECT_STREQ(text, L"Friday, July 3, 2026");
  ASSERT_TRUE(FormatDateEx(&kFriday, text, 64, nullptr, LOCALE_SSHORTDATE));
  EXPECT_STREQ(text, L"7/3/2026");
  ASSERT_TRUE(FormatDateFromTime64(testing::kFixedUnixSeconds, text, 64, nullptr));
  EXPECT_STREQ(text, L"2026-07-03");
  EXPECT_FALSE(FormatDate(nullptr, text, 64, nullptr));

  // The settings are reset before the strings change, so the new ones are read; with 3100 at 0 the
  // call that gave "14.05" now fails.
  ResetLocaleSettings();
  WriteHostFile(AgentHost("agentres.ini"), "[Strings]\r\n3100=0\r\n");
  EXPECT_FALSE(FormatTime(&kFriday, text, 64, nullptr));
}

}  // namespace
}  // namespace buildfetch
