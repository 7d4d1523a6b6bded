/*
 * Checks the two logs that buildfetch keeps for the agent, and the clean-up of its helper files.
 * WriteErrorLogInJson replaces INSTSTS.JSON with one status object for an error number, while
 * WriteErrorLogIn appends a record of fixed size to InstAct.lst, made of a time stamp and a text.
 * The stamp pattern and the text come from the strings of agentres.dll, and the product name put
 * into some texts from scanchk.dat. The fixture's clock stands still, so whole files and records
 * can be compared exactly.
 */
#include "deploy/buildfetch/errorlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/datetime.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "standins/testing/install.h"

namespace buildfetch {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The fixed clock's instant in milliseconds, its own milliseconds dropped.
constexpr const char* kDt = "1783087509000";

class ErrorLogTest : public testing::MachineTest {
 protected:
  // Puts the module in place on the first call only; later calls just replace its strings. The
  // whole section is rewritten, so a text from an earlier call does not survive.
  void InstallResources(const std::string& strings) {
    if (!std::filesystem::exists(AgentHost("agentres.dll"))) {
      standins::testing::InstallModule(AgentHost(), "agentres.dll");
    }
    WriteHostFile(AgentHost("agentres.ini"), "[Strings]\r\n" + strings);
  }
  // The records of InstAct.lst as wide texts (each cut at its terminator).
  std::vector<std::wstring> Records() const {
    const std::string bytes = ReadHostFile(AgentHost("InstAct.lst"));
    // Every write must add a complete record, so the file length has to be an exact multiple of
    // the record size.
    EXPECT_EQ(bytes.size() % kActivityRecordBytes, 0u);
    std::vector<std::wstring> records;
    for (size_t at = 0; at + kActivityRecordBytes <= bytes.size(); at += kActivityRecordBytes) {
      std::string record = bytes.substr(at, kActivityRecordBytes);
      std::wstring text;
      EXPECT_TRUE(ConvertUTF16LEToWide(record, text));
      records.push_back(text.substr(0, text.find(L'\0')));
      // The rest of the record behind the text must be zeros, not leftovers from memory. Each
      // character takes two bytes, so a text of 45 characters means zeros from byte 90 to the end.
      EXPECT_EQ(record.substr(2 * records.back().size()),
                std::string(kActivityRecordBytes - 2 * records.back().size(), '\0'));
    }
    return records;
  }
  // 3098 and 3099 are the date and time patterns, which give the stamp 03.07.2026[14:05:09] for
  // the fixture's clock.
  static constexpr const char* kLocale = "3100=1033\r\n3121=1\r\n3098=dd.MM.yyyy\r\n3099=HH:mm:ss\r\n";
};

TEST_F(ErrorLogTest, StatusDetailByErrorNumber) {
  struct Case {
    DWORD number;
    const char* dtl;  // null: nothing written
    const char* hr;
  };
  // Different numbers can share a detail text, as 507 and 131 do, and 502 alone among these has
  // avishr2. The numbers 550 and 0 have no detail, so the call returns false and writes nothing.
  const Case cases[] = {{552, "avisdtl202", "avishr1"}, {502, "avisdtl12", "avishr2"},  {507, "avisdtl9", "avishr1"},
                        {525, "avisdtl200", "avishr1"}, {561, "avisdtl201", "avishr1"}, {24, "avisdtl23", "avishr1"},
                        {128, "avisdtl13", "avishr1"},  {131, "avisdtl9", "avishr1"},   {550, nullptr, nullptr},
                        {0, nullptr, nullptr}};
  for (const Case& c : cases) {
    // Needed for the rows that expect no file, and it shows that the other rows create one.
    std::filesystem::remove(AgentHost("INSTSTS.JSON"));
    EXPECT_EQ(WriteErrorLogInJson(c.number), c.dtl != nullptr) << c.number;
    if (c.dtl == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(AgentHost("INSTSTS.JSON"))) << c.number;
      continue;
    }
    // Compares the whole file, so key order, spacing and the final line feed are fixed too.
    EXPECT_EQ(ReadHostFile(AgentHost("INSTSTS.JSON")), std::string("{\"app\":1,\"dt\":") + kDt + ",\"dtl\":\"" + c.dtl +
                                                           "\",\"ecd\":" + std::to_string(c.number) + ",\"hr\":\"" +
                                                           c.hr + "\"}\n")
        << c.number;
  }
}

// The agent reads the status while buildfetch writes it: every read sees one whole object.
TEST_F(ErrorLogTest, StatusFileIsNeverSeenCut) {
  // The two objects differ by two bytes, one in the detail text and one digit in the number.
  // Writing the shorter over the longer in place would leave a visible tail.
  ASSERT_TRUE(WriteErrorLogInJson(552));
  const std::string longer = ReadHostFile(AgentHost("INSTSTS.JSON"));
  ASSERT_TRUE(WriteErrorLogInJson(24));
  const std::string shorter = ReadHostFile(AgentHost("INSTSTS.JSON"));
  std::atomic<bool> done{false};
  std::atomic<int> cut{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ignored;
      const std::string seen = ReadHostFile(AgentHost("INSTSTS.JSON"));
      // An empty read counts as cut too, so the file may not be truncated first and filled
      // afterwards.
      if (seen != longer && seen != shorter) ++cut;
    }
  });
  // Alternates between the two lengths, starting with the shorter, so every write changes the size
  // of the file.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(WriteErrorLogInJson(i % 2 ? 552 : 24));
  done = true;
  reader.join();
  EXPECT_EQ(cut, 0);
}

TEST_F(ErrorLogTest, ActivityRecords) {
  struct Case {
    const char* name;
    std::string strings;  // agentres.ini's [Strings]; null module when "none"
    bool module;
    WORD number;
    std::wstring text;  // after the stamp
  };
  const std::wstring stamp = L"03.07.2026[14:05:09]";
  // In these rows the string number is the activity number plus 3991: 10 reads 4001 and 23 reads
  // 4014. An empty string falls back to the built-in text. Numbers 10 to 17 get the product name
  // in place of the first %s, and other percent signs are copied as they stand, because the text
  // is not used as a printf format.
  const Case cases[] = {
      {"default with the product name", std::string(kLocale) + "4003=\r\n", true, 12,
       L"Downloading Kestrix Build failed.\r\n"},
      {"resource text", std::string(kLocale) + "4001=Fetching %s now\r\n", true, 10, L"Fetching Kestrix now"},
      {"only the first %s, no format", std::string(kLocale) + "4007=100% %d %s %s %n\r\n", true, 16,
       L"100% %d Kestrix %s %n"},
      {"used unchanged outside 10 to 17", std::string(kLocale) + "4014=%s reboot\r\n", true, 23, L"%s reboot"},
      {"number without a text", kLocale, true, 25, L""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(AgentHost("InstAct.lst"));
    InstallResources(c.strings);
    // Makes the next write read the locale strings just installed instead of settings kept from an
    // earlier row.
    ResetLocaleSettings();
    ASSERT_TRUE(WriteErrorLogIn(agent.c_str(), c.number)) << c.name;
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0], stamp + c.text) << c.name;
  }
}

// Without the module even number 12 has no text, although it has a built-in one when the module is
// there with an empty string. The stamp uses spaces and ends with one. Two calls give two records,
// so the second is appended.
TEST_F(ErrorLogTest, WithoutResourcesTheFallbackStampStandsAlone) {
  ASSERT_TRUE(WriteErrorLogIn(agent.c_str(), 12));
  ASSERT_TRUE(WriteErrorLogIn(agent.c_str(), 23));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], L"03 07 2026 [14:05:09] ");
  EXPECT_EQ(records[1], L"03 07 2026 [14:05:09] ");
}

TEST_F(ErrorLogTest, LongTextIsCutAt199Characters) {
  InstallResources(std::string(kLocale) + "4014=" + std::string(300, 'x') + "\r\n");
  ASSERT_TRUE(WriteErrorLogIn(agent.c_str(), 23));
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), kActivityRecordChars);
  // The limit covers stamp and text together: the stamp takes 20 characters, which leaves 179 of
  // the 300.
  EXPECT_EQ(records[0], L"03.07.2026[14:05:09]" + std::wstring(kActivityRecordChars - 20, L'x'));
}

TEST_F(ErrorLogTest, ProductNameComesFromTheProductInformationFile) {
  // The size is that of the two name blocks at the end: 350 plus 512 is 862, and 862 plus 512 is
  // 1374.
  std::string info(1374, '\0');
  auto put = [&](size_t at, const std::string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
      const auto b = static_cast<unsigned char>(name[i]);
      // Rotates each byte left by three bits, so 'A', 0x41, is stored as 0x0A. A zero byte stays
      // zero, and the untouched bytes therefore still end the names.
      info[at + i] = static_cast<char>(static_cast<unsigned char>((b << 3) | (b >> 5)));  // stored rotated
    }
  };
  put(350, "Acme");
  put(862, "Acme Guard");
  WriteHostFile(AgentHost("scanchk.dat"), info);
  std::wstring company, product;
  ASSERT_TRUE(ReadProductInfo((agent + L"scanchk.dat").c_str(), &company, &product));
  EXPECT_EQ(company, L"Acme");
  EXPECT_EQ(product, L"Acme Guard");
  InstallResources(kLocale);
  ASSERT_TRUE(WriteErrorLogIn(agent.c_str(), 14));
  EXPECT_EQ(Records().at(0), L"03.07.2026[14:05:09]Calling Acme Guard Installation.\r\n");
  // Fills the block up to the end of the file. The reader takes 511 characters and does not run on
  // in search of a terminator.
  put(862, std::string(512, 'k'));  // no terminator in the block
  WriteHostFile(AgentHost("scanchk.dat"), info);
  ASSERT_TRUE(ReadProductInfo((agent + L"scanchk.dat").c_str(), &company, &product));
  EXPECT_EQ(product, std::wstring(511, L'k'));
  WriteHostFile(AgentHost("scanchk.dat"), "short");
  // A file that is too short makes the call return false but still fills both names with the
  // defaults, so the values of the earlier read do not remain.
  EXPECT_FALSE(ReadProductInfo((agent + L"scanchk.dat").c_str(), &company, &product));
  EXPECT_EQ(company, L"Norvale Technologies");
  EXPECT_EQ(product, L"Kestrix");
}

TEST_F(ErrorLogTest, CleanUpRemovesTheFetchedHelpersOnlyWhenDownloaded) {
  for (const char* name : {"clagnt.ini", "clean.exe", "clagnt.dat"}) WriteHostFile(AgentHost(name), "x");
  // With the flag false nothing is deleted, even though a build name is given.
  CleanUpIn(agent.c_str(), L"setup.exe", false);
  EXPECT_TRUE(std::filesystem::exists(AgentHost("clagnt.ini")));
  // The build name may be null. Only clagnt.ini and clean.exe are removed; clagnt.dat has to
  // survive.
  CleanUpIn(agent.c_str(), nullptr, true);
  EXPECT_FALSE(std::filesystem::exists(AgentHost("clagnt.ini")));
  EXPECT_FALSE(std::filesystem::exists(AgentHost("clean.exe")));
  EXPECT_TRUE(std::filesystem::exists(AgentHost("clagnt.dat")));
  CleanUpIn(agent.c_str(), L"setup.exe", true);  // nothing left to delete
  EXPECT_TRUE(std::filesystem::exists(AgentHost("clagnt.dat")));
}

}  // namespace
}  // namespace buildfetch
