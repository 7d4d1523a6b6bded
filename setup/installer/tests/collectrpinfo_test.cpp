// CollectRPDatInfo against the product's and the console's information modules in a test machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/testkit.h"
#include "setup/installer/rpinfo.h"
#include "standins/testing/install.h"

namespace {

constexpr const wchar_t* kFolder = L"C:\\Program Files\\Norvale";

// Gives each test a temporary system root with the two modules in the product folder. What they
// answer is set by the ini file beside each one, so a test changes an answer by writing that file
// again.
class CollectRPDat : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::testing::InstallModule(root_.Host("c/Program Files/Norvale"), "prodquery.dll");
    standins::testing::InstallModule(root_.Host("c/Program Files/Norvale"), "adminprefs.dll");
    Product("AgentInfo=10.6.0.12\n");
    Console("BuildInfo=Kestrix 10.6 Build 1200\nStatus=2\nBuildUrl=https://console/build\nConnInfo=conn-data\n");
  }
  // `keys` are the lines below the section header; a test leaves a key out to have that answer
  // missing.
  void Product(const std::string& keys) {
    plat::testing::WriteHostFile(root_.Host("c/Program Files/Norvale/prodquery.ini"), "[ProductQuery]\n" + keys);
  }
  void Console(const std::string& keys) {
    plat::testing::WriteHostFile(root_.Host("c/Program Files/Norvale/adminprefs.ini"), "[AdminPrefs]\n" + keys);
  }
  // Reads up to the first zero byte, so the field must be terminated inside the record.
  static std::string Text(const std::vector<unsigned char>& record, uint32_t offset) {
    return reinterpret_cast<const char*>(record.data() + offset);
  }
  plat::testing::TempSysroot root_;
};

TEST_F(CollectRPDat, AssemblesTheRecord) {
  // The 0xEE fill makes bytes that the call leaves untouched show up in the checks, and `error`
  // starts at 1 to prove that success sets it to 0.
  std::vector<unsigned char> record(setup::kRPRecordSize, 0xEE);
  DWORD error = 1;
  ASSERT_TRUE(setup::CollectRPDatInfo(kFolder, record.data(), &error));
  EXPECT_EQ(error, 0u);
  // The first byte is the console's Status=2.
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(Text(record, setup::kRPVersionOffset), "10.6.0.12");
  EXPECT_EQ(Text(record, setup::kRPBuildInfoOffset), "Kestrix 10.6 Build 1200");
  EXPECT_EQ(Text(record, setup::kRPConnOffset), "conn-data");
  EXPECT_EQ(setup::RPDatBuildUrl(record.data()), L"https://console/build");
  // The reserved bytes stay zero.
  for (uint32_t i = setup::kRPTailOffset; i < setup::kRPBuildUrlOffset; ++i) EXPECT_EQ(record[i], 0) << i;
}

TEST_F(CollectRPDat, FailuresOfTheModules) {
  struct Case {
    const char* name;
    std::string product;
    std::string console;
    DWORD error;
  };
  // Only the missing product answer has an error code of its own; the console failures return
  // false with error 0. A build text of 100 characters is refused, not cut.
  const std::vector<Case> cases = {
      {"product answers 0", "", "", setup::kRPErrorNoProductInfo},
      {"no build text", "AgentInfo=1\n", "Status=2\nBuildUrl=u\nConnInfo=c\n", 0},
      {"build text too long for its field", "AgentInfo=1\n",
       "BuildInfo=" + std::string(100, 'b') + "\nStatus=2\nBuildUrl=u\nConnInfo=c\n", 0},
      {"no connection data", "AgentInfo=1\n", "BuildInfo=b\nStatus=2\nBuildUrl=u\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Product(c.product);
    Console(c.console);
    std::vector<unsigned char> record(setup::kRPRecordSize, 0xEE);
    DWORD error = 7;
    EXPECT_FALSE(setup::CollectRPDatInfo(kFolder, record.data(), &error));
    EXPECT_EQ(error, c.error);
    // The cleared record is checked for this failure alone.
    if (c.error == setup::kRPErrorNoProductInfo) {
      EXPECT_EQ(record, std::vector<unsigned char>(setup::kRPRecordSize, 0));
    }
  }
}

TEST_F(CollectRPDat, VersionIsCutToItsField) {
  Product("AgentInfo=" + std::string(80, 'v') + "\n");
  std::vector<unsigned char> record(setup::kRPRecordSize);
  DWORD error = 1;
  // Unlike the other tests, this one passes the folder with a trailing backslash, which has to
  // work as well.
  ASSERT_TRUE(setup::CollectRPDatInfo(L"C:\\Program Files\\Norvale\\", record.data(), &error));
  // Of the 80 characters 49 remain, followed by the terminator. So a long version is cut, where a
  // long build text fails the call.
  EXPECT_EQ(Text(record, setup::kRPVersionOffset), std::string(49, 'v'));
}

}  // namespace
