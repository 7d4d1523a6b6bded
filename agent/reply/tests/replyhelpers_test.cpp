// agentreply's checksums, calendar records, text shifting, addresses and library wrappers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/reply/replyhelpers.h"
#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace {

// zlib serves as an independent reference. The length is passed along, so zero bytes inside the
// data count too, as in the UTF-16 form of a plain text. An empty string gives 0.
uint32_t ReferenceCrc(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Three forms are compared for each text: the narrow one up to its terminator, the buffer with a
// length, and the wide one.
TEST(ReplyCrc, TextsAndBuffersMatchTheStandardSum) {
  // The last text is 1504 bytes long in its narrow form and 3008 bytes as UTF-16.
  const std::vector<std::string> texts = {"", "a", "123456789", std::string(1500, 'x') + "tail"};
  for (const auto& t : texts) {
    uint32_t crc = 0;
    ASSERT_TRUE(agentreply::TextCrc32A(t.c_str(), &crc));
    EXPECT_EQ(crc, ReferenceCrc(t)) << t.size();
    // The buffer form starts alike but leaves the final inversion out.
    ASSERT_TRUE(agentreply::BufferCrc32(reinterpret_cast<const unsigned char*>(t.data()),
                                        static_cast<uint32_t>(t.size()), &crc));
    // For the empty text the reference is 0, so the buffer form has to give 0xFFFFFFFF; for
    // "123456789" it is 0x340BC6D9.
    EXPECT_EQ(crc, ~ReferenceCrc(t)) << t.size();

    const std::wstring wide = plat::Utf8ToWideLossy(t);
    std::string utf16;
    // The wide sum covers two-byte little-endian units, whatever the size of wchar_t on the host:
    // "a" is summed as the bytes 61 00.
    ASSERT_TRUE(plat::WideToUtf16le(wide, utf16));
    ASSERT_TRUE(agentreply::TextCrc32W(wide.c_str(), &crc));
    EXPECT_EQ(crc, ReferenceCrc(utf16)) << t.size();
  }
  uint32_t known = 0;
  ASSERT_TRUE(agentreply::TextCrc32A("123456789", &known));
  // The well-known check value of CRC-32, a fixed anchor that does not depend on the reference
  // above.
  EXPECT_EQ(known, 0xCBF43926u);
  EXPECT_FALSE(agentreply::TextCrc32A(nullptr, &known));
  EXPECT_FALSE(agentreply::BufferCrc32(nullptr, 3, &known));
}

TEST(ReplyCrc, FilesByPathAndByHandle) {
  plat::testing::TempSysroot root;
  // The sizes sit on both sides of 1024, with an empty file and one of 5000 bytes, which is four
  // times 1024 and 904 more.
  for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    std::string bytes(size, '\0');
    // As 7 is odd, 256 neighbouring bytes take 256 different values, among them zero and the
    // line-end characters. A sum that stopped at a zero or translated line ends would differ.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    plat::testing::WriteHostFile(root.Host("c/sum.bin"), bytes);
    uint32_t byPath = 0;
    ASSERT_TRUE(agentreply::FileCrc32("C:\\sum.bin", &byPath)) << size;
    EXPECT_EQ(byPath, ReferenceCrc(bytes)) << size;

    HANDLE file = CreateFileW(L"C:\\sum.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint32_t byHandle = 0;
    EXPECT_TRUE(agentreply::FileCrc32ByHandle(file, &byHandle));
    EXPECT_EQ(byHandle, ReferenceCrc(bytes)) << size;
    CloseHandle(file);
  }
  uint32_t crc = 0;
  EXPECT_FALSE(agentreply::FileCrc32("C:\\missing.bin", &crc));
  EXPECT_FALSE(agentreply::FileCrc32ByHandle(INVALID_HANDLE_VALUE, &crc));
  // A handle that cannot be read (opened for writing only) gives no sum.
  HANDLE writeOnly = CreateFileW(L"C:\\sum.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(agentreply::FileCrc32ByHandle(writeOnly, &crc));
  CloseHandle(writeOnly);
}

TEST(ReplyCalendar, RecordsAndBrokenDownTimeConvertBothWays) {
  struct Case {
    // SYSTEMTIME puts the weekday before the day, so {2024, 3, 5, 1, ...} is Friday, 1 March 2024.
    SYSTEMTIME time;
    // Days since 1 January, counted from 0: 1 March 2024 is 31 + 29 = 60, while in 2023 it is 31 +
    // 28 = 59.
    int yday;
  };
  const std::vector<Case> cases = {
      {{2024, 3, 5, 1, 13, 45, 30, 0}, 60},  // after February of a leap year
      {{2023, 3, 3, 1, 0, 0, 0, 0}, 59},
      {{2000, 12, 0, 31, 23, 59, 59, 0}, 365},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    ASSERT_TRUE(agentreply::SystemTimeToTm(&c.time, &tm));
    EXPECT_EQ(tm.tm_year, c.time.wYear - 1900);
    EXPECT_EQ(tm.tm_mon, c.time.wMonth - 1);
    EXPECT_EQ(tm.tm_mday, c.time.wDay);
    EXPECT_EQ(tm.tm_wday, c.time.wDayOfWeek);
    EXPECT_EQ(tm.tm_yday, c.yday);
    // The three time fields are compared as one number of seconds; 13:45:30 is 49530 on both
    // sides.
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec,
              c.time.wHour * 3600 + c.time.wMinute * 60 + c.time.wSecond);
    SYSTEMTIME back{};
    // std::tm has no milliseconds, so the way back must set them to 0. The 999 left here would
    // make the comparison below fail if the field were skipped.
    back.wMilliseconds = 999;
    ASSERT_TRUE(agentreply::TmToSystemTime(&tm, &back));
    // SYSTEMTIME is eight 16-bit fields without padding, so comparing the raw bytes compares the
    // fields, the weekday included.
    EXPECT_EQ(std::memcmp(&back, &c.time, sizeof(back)), 0) << c.time.wYear;
  }
  // Months run from 1 to 12 in SYSTEMTIME, so both 13 and 0 have to be refused.
  SYSTEMTIME badMonth{2024, 13, 0, 1, 0, 0, 0, 0};
  std::tm tm{};
  EXPECT_FALSE(agentreply::SystemTimeToTm(&badMonth, &tm));
  badMonth.wMonth = 0;
  EXPECT_FALSE(agentreply::SystemTimeToTm(&badMonth, &tm));
  // tm_mon counts from 0, which makes 11 December and 12 out of range.
  tm.tm_mon = 12;
  EXPECT_FALSE(agentreply::TmToSystemTime(&tm, &badMonth));
}

TEST(ReplyShift, ShiftsByTwoAndUndoesForEveryValue) {
  char narrow[] = "abcXYZ";
  agentreply::ShiftTextUpA(narrow, 6);
  // The shift works on character codes and does not wrap within the alphabet: X becomes Z, Y
  // becomes [ and Z becomes a backslash.
  EXPECT_STREQ(narrow, "cdeZ[\\");
  agentreply::ShiftTextDownA(narrow, 6);
  EXPECT_STREQ(narrow, "abcXYZ");

  // Every byte value, with the ones that wrap through 0 (0xFE up, 0x02 down) in the middle.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
  std::string shifted = all;
  agentreply::ShiftTextUpA(shifted.data(), shifted.size());
  // 0xFE + 2 is 0x100, of which the byte keeps 0.
  EXPECT_EQ(static_cast<unsigned char>(shifted[0xFE]), 0u);
  agentreply::ShiftTextDownA(shifted.data(), shifted.size());
  EXPECT_EQ(shifted, all);

  std::wstring wide = L"az\u00FF\uFFFF";
  // A zero in the middle followed by one more character: the shift has to go by the length given,
  // not stop at a terminator.
  wide.push_back(L'\0');
  wide.push_back(static_cast<wchar_t>(1));
  const std::wstring original = wide;
  agentreply::ShiftTextUpW(wide.data(), wide.size());
  EXPECT_EQ(wide[0], L'c');
  // 0xFF + 2 carries past the low byte to 0x101, so wide text is shifted by whole characters and
  // not byte by byte.
  EXPECT_EQ(wide[2], static_cast<wchar_t>(0x101));
  EXPECT_EQ(wide[4], static_cast<wchar_t>(2));
  agentreply::ShiftTextDownW(wide.data(), wide.size());
  EXPECT_EQ(wide, original);
  agentreply::ShiftTextUpA(nullptr, 3);  // nothing to do, no crash
}

TEST(ReplyAddress, WebAddressFromTheScriptsEnvironment) {
  struct Case {
    const char* server;
    const char* port;
    const char* script;
    bool ok;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"console.local", "8080", "/agent/cgi/status.exe", true, "http://console.local:8080/agent/html/"},
      {"10.0.0.5", "80", "/cgi/run", true, "http://10.0.0.5:80/html/"},
      {"h", "443", "/a/cgi/b/cgi/c", true, "http://h:443/a/html/"},
      {"h", "80", "/agent/bin/run", false, ""},
      {nullptr, "80", "/cgi/x", false, ""},
      {"h", nullptr, "/cgi/x", false, ""},
      {"h", "80", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    plat::testing::ScopedEnv server("SERVER_NAME", c.server);
    plat::testing::ScopedEnv port("SERVER_PORT", c.port);
    plat::testing::ScopedEnv script("SCRIPT_NAME", c.script);
    // The script's path is cut at its first /cgi/ and html/ takes the place of the rest:
    // /a/cgi/b/cgi/c gives /a/html/. A path without /cgi/ is refused.
    std::string address;
    EXPECT_EQ(agentreply::WebHtmlAddress(address), c.ok) << (c.script ? c.script : "(none)");
    if (c.ok) {
      EXPECT_EQ(address, c.expected);
    }
  }
}

TEST(ReplyAddress, ProgramFolders) {
  wchar_t path[1024] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, path, 1024), 0u);
  std::wstring folder(path);
  // The trailing backslash stays, since both folders are expected to end with one.
  folder.erase(folder.find_last_of(L'\\') + 1);
  std::wstring html;
  ASSERT_TRUE(agentreply::ProgramHtmlFolder(html));
  // The way up through .. is left in the path as it is, not resolved.
  EXPECT_EQ(html, folder + L"..\\html\\");
  std::wstring shortForm;
  ASSERT_TRUE(agentreply::ShortProgramFolder(shortForm));
  EXPECT_EQ(shortForm, folder);  // the host keeps no short names
}

TEST(ReplyModules, WrappersLoadFindAndFree) {
  HMODULE module = agentreply::LoadModule(L"platmodtest.dll");
  ASSERT_NE(module, nullptr);
  auto add = reinterpret_cast<int (*)(int, int)>(agentreply::ModuleProc(module, "PlatModTestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(agentreply::ModuleProc(module, "NoSuchExport"), nullptr);
  EXPECT_TRUE(agentreply::FreeModule(module));
  EXPECT_EQ(agentreply::LoadModule(L"nosuchmodule.dll"), nullptr);
  // The wrapper must leave the loader's error code in place, because callers read it after a null
  // result.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
