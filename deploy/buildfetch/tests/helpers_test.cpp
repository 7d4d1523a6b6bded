/*
 * Checks buildfetch's small helpers one group at a time: file checksums, JSON text, product names,
 * registry access and text and time conversion. Files are written and read through host paths
 * while the helpers get the matching Windows paths, so both sides meet in the temporary system
 * root. Most expected values are written out in full, and failure cases such as null arguments and
 * missing files sit next to the normal ones.
 */
#include "deploy/buildfetch/helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/tests/fixture.h"

namespace buildfetch {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

class HelpersTest : public testing::MachineTest {};

TEST_F(HelpersTest, ChecksumIsTheStandardCrc32) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(31);
  auto randomBytes = [&](size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  // The sizes sit around a 1024-byte piece: one byte less, exact, one more, and 70001, which is 68
  // full pieces and 369 bytes.
  const Case cases[] = {{"abc", "abc"},
                        {"empty", ""},
                        {"one piece less a byte", randomBytes(1023)},
                        {"one piece", randomBytes(1024)},
                        {"a piece and a byte", randomBytes(1025)},
                        {"many pieces", randomBytes(70001)}};
  for (const Case& c : cases) {
    WriteHostFile(AgentHost("sum.bin"), c.bytes);
    // Starts at 1 because the checksum of the empty file is 0: a sum that was never written would
    // otherwise pass.
    uint32_t sum = 1;
    ASSERT_TRUE(CalculateCheckSum((agent + L"sum.bin").c_str(), &sum)) << c.name;
    EXPECT_EQ(sum, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(c.bytes.data()), static_cast<uInt>(c.bytes.size()))))
        << c.name;
  }
  WriteHostFile(AgentHost("sum.bin"), "abc");
  uint32_t sum = 0;
  ASSERT_TRUE(CalculateCheckSum((agent + L"sum.bin").c_str(), &sum));
  // The well-known CRC-32 of "abc", written out so that this check does not lean on zlib.
  EXPECT_EQ(sum, 0x352441C2u);
  EXPECT_FALSE(CalculateCheckSum((agent + L"missing.bin").c_str(), &sum));
  EXPECT_FALSE(CalculateCheckSum(nullptr, &sum));
}

// An object with nothing set gives "null", not "{}". The text belongs to the caller and goes back
// through FreeText, which also accepts null.
TEST_F(HelpersTest, JsonTextIsCompactSortedWithALineFeed) {
  {
    CJsonHelper json;
    char* text = json.GetText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "null\n");
    CJsonHelper::FreeText(text);
  }
  CJsonHelper json;
  // The names are set out of order to show that the output sorts them.
  json.SetString("zeta", "z");
  json.SetWideString("wide", L"\u00e4\u20ac");
  // Above 2147483647, so passing through a signed 32-bit value would turn it negative; the 64-bit
  // number below likewise does not fit in 32 bits.
  json.SetUInt("u", 4000000000u);
  json.SetByte("b", 255);
  json.SetUShort("s", 65535);
  EXPECT_TRUE(json.SetInt64("big", -5000000000LL));
  EXPECT_TRUE(json.SetInt("i", -7));
  EXPECT_TRUE(json.SetInt("i", 8));  // replaces
  EXPECT_FALSE(json.SetInt(nullptr, 1));
  // A null name or a null value adds nothing: neither call leaves a trace in the expected text.
  json.SetString(nullptr, "ignored");
  json.SetString("ignored", nullptr);
  char* text = json.GetText();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text,
               "{\"b\":255,\"big\":-5000000000,\"i\":8,\"s\":65535,\"u\":4000000000,"
               "\"wide\":\"\\u00e4\\u20ac\",\"zeta\":\"z\"}\n");  // the fast writer escapes non-ASCII
  CJsonHelper::FreeText(text);
  CJsonHelper::FreeText(nullptr);
}

TEST_F(HelpersTest, SetTimeReadsTheFieldsAsStandardTime) {
  // 2026-07-03 12:00:00 in Berlin is 10:00 UTC (summer time); read as standard time it is 11:00 UTC.
  zone.Set("Europe/Berlin");
  // The fields run year, month, weekday, day, so 5 is Friday and 3 the day. The 999 milliseconds
  // are dropped: the expected number ends in 000.
  SYSTEMTIME summer = {2026, 7, 5, 3, 12, 0, 0, 999};
  CJsonHelper json;
  ASSERT_TRUE(json.SetTime("t", summer));
  SYSTEMTIME winter = {2026, 1, 4, 15, 12, 0, 0, 0};  // 11:00 UTC: no difference in winter
  ASSERT_TRUE(json.SetTime("w", winter));
  char* text = json.GetText();
  // Milliseconds since 1970 in UTC. Both values fall on 11:00 UTC, one hour behind the 12:00 that
  // was passed in.
  EXPECT_STREQ(text, "{\"t\":1783076400000,\"w\":1768474800000}\n");
  CJsonHelper::FreeText(text);
}

// In the program name the minor version takes two digits, so 10 and 1 give "1001" and 7 and 60
// give "760"; the service name keeps it plain, as "10.1". An unknown kind, here 3, fails in both
// functions.
TEST_F(HelpersTest, ProductNamesByKind) {
  struct Case {
    int16_t major, minor;
    int kind;
    const wchar_t* exe;
    const wchar_t* service;
  };
  const Case cases[] = {{10, 1, kProductClientAgent, L"AGENTSVC1001.EXE", L"CLIENT AGENT 10.1"},
                        {10, 1, kProductAgentServer, L"HUBSVC1001.EXE", L"AGENT SERVER 10.1"},
                        {7, 60, kProductClientAgent, L"AGENTSVC760.EXE", L"CLIENT AGENT 7.60"},
                        {10, 1, 3, nullptr, nullptr}};
  for (const Case& c : cases) {
    WCHAR exe[64] = {}, service[64] = {};
    EXPECT_EQ(FormatProductExeName(c.major, c.minor, exe, 64, c.kind), c.exe != nullptr);
    EXPECT_EQ(FormatProductServiceName(c.major, c.minor, service, 64, c.kind), c.service != nullptr);
    if (c.exe != nullptr) {
      EXPECT_STREQ(exe, c.exe);
      EXPECT_STREQ(service, c.service);
    }
  }
  WCHAR tiny[16] = {};  // "AGENTSVC1001.EXE" needs 17
  EXPECT_FALSE(FormatProductExeName(10, 1, tiny, 16, kProductClientAgent));
  EXPECT_FALSE(FormatProductExeName(10, 1, nullptr, 64, kProductClientAgent));
}

TEST_F(HelpersTest, RegistryPathsAcceptTheBar) {
  const DWORD one = 1;
  ASSERT_TRUE(SetRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE|Microsoft|Bar", L"One", REG_DWORD,
                               reinterpret_cast<const BYTE*>(&one), sizeof(one)));
  // A null value name asks about the key alone.
  EXPECT_TRUE(IsRegistryKeyValuePresent(HKEY_LOCAL_MACHINE, L"SOFTWARE|Microsoft", nullptr));
  // Written with bars and found with backslashes, which proves that the bar separates keys and
  // does not end up in a key's name.
  EXPECT_TRUE(IsRegistryKeyValuePresent(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Bar", L"One"));
  EXPECT_FALSE(IsRegistryKeyValuePresent(HKEY_LOCAL_MACHINE, L"SOFTWARE|Microsoft|Bar", L"Two"));
  EXPECT_FALSE(IsRegistryKeyValuePresent(HKEY_LOCAL_MACHINE, L"SOFTWARE|Nobody", nullptr));
  // The count goes in as the room available in the buffer.
  DWORD read = 0, bytes = sizeof(read);
  ASSERT_TRUE(
      GetRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE|Microsoft|Bar", L"One", reinterpret_cast<BYTE*>(&read), &bytes));
  EXPECT_EQ(read, 1u);
  EXPECT_TRUE(CreateRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE|Made|Here"));
  EXPECT_TRUE(IsRegistryKeyValuePresent(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made\\Here", nullptr));
  // Data of zero length is refused, even for a valid key and pointer.
  EXPECT_FALSE(SetRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE|Made", L"Zero", REG_DWORD,
                                reinterpret_cast<const BYTE*>(&one), 0));
}

TEST_F(HelpersTest, TextHelpers) {
  // Only the first of each macro is replaced; the second pair stays as it is.
  EXPECT_EQ(ReplaceDateTimeMacros(L"__DATE__ __TIME__ __DATE__ __TIME__", L"3.7.2026", L"14:05"),
            L"3.7.2026 14:05 __DATE__ __TIME__");
  EXPECT_EQ(ReplaceDateTimeMacros(nullptr, L"d", L"t"), L"");
  const std::wstring file = agent + L"lines.txt";
  EXPECT_EQ(AppendLineToFile(file.c_str(), L"\u00e4b"), 0);
  EXPECT_EQ(AppendLineToFile(file.c_str(), L"c"), 0);
  // Two bytes per character, CR LF after each line and no byte order mark: 8 bytes for the first
  // line and 6 for the second. The length is passed because the text contains zero bytes.
  EXPECT_EQ(ReadHostFile(AgentHost("lines.txt")), std::string("\xe4\0b\0\r\0\n\0c\0\r\0\n\0", 14));
  EXPECT_EQ(AppendLineToFile(L"C:\\no such folder\\x.txt", L"c"), -1);
  std::tm broken = {};
  // The year counts from 1900 and the month from 0, so 126 and 6 become 2026 and 7. The weekday
  // counts from Sunday as 0 on both sides and stays 5.
  broken.tm_year = 126;
  broken.tm_mon = 6;
  broken.tm_mday = 3;
  broken.tm_wday = 5;
  broken.tm_hour = 14;
  SYSTEMTIME time = {};
  ASSERT_TRUE(TmToSystemTime(&broken, &time));
  EXPECT_EQ(time.wYear, 2026);
  EXPECT_EQ(time.wMonth, 7);
  EXPECT_EQ(time.wDayOfWeek, 5);
  EXPECT_EQ(time.wHour, 14);
}

}  // namespace
}  // namespace buildfetch
