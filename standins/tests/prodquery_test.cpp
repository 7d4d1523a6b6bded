/*
 * Checks the entries GSV, RPI and GCT of prodquery.dll as a program that loads it at run time
 * would call them. Each test gets a new sysroot; SetUp installs and loads the module there and
 * looks the entries up by name, and TearDown unloads it. The settings file is written only after
 * loading and again between calls, so an entry must see its present contents each time.
 */
#include "standins/prodquery/prodquery.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"

namespace {

using plat::testing::TempSysroot;

class ProductQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::testing::InstallModule(root_.Host("c/Program Files/Norvale"), "prodquery.dll");
    module_ = LoadLibraryExW(L"C:\\Program Files\\Norvale\\prodquery.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
    // decltype only takes the signature from the header; the call goes through the exported name,
    // so a renamed export stops SetUp at the check below.
    gsv_ = reinterpret_cast<decltype(&GSV)>(GetProcAddress(module_, "GSV"));
    rpi_ = reinterpret_cast<decltype(&RPI)>(GetProcAddress(module_, "RPI"));
    gct_ = reinterpret_cast<decltype(&GCT)>(GetProcAddress(module_, "GCT"));
    ASSERT_TRUE(gsv_ && rpi_ && gct_);
  }
  void TearDown() override { FreeLibrary(module_); }
  void WriteSettings(const std::string& ini) {
    plat::testing::WriteHostFile(root_.Host("c/Program Files/Norvale/prodquery.ini"), ini);
  }

  TempSysroot root_;
  HMODULE module_ = nullptr;
  decltype(&GSV) gsv_ = nullptr;
  decltype(&RPI) rpi_ = nullptr;
  decltype(&GCT) gct_ = nullptr;
};

TEST_F(ProductQuery, WithoutSettingsEveryEntryFails) {
  char text[260] = {};
  char product[260] = {};
  BYTE type = 9;
  EXPECT_FALSE(gsv_(text, nullptr));
  EXPECT_FALSE(rpi_(text, product));
  EXPECT_FALSE(gct_(&type));
  EXPECT_EQ(type, 9);
}

TEST_F(ProductQuery, EntriesAnswerFromTheSettingsBesideTheModule) {
  WriteSettings("[ProductQuery]\nVersion=22.1.0.14\nCompany=Norvale\nProduct=Norvale Total Security\nCopyType=2\n");
  char text[260] = {};
  char detail[272] = {};
  ASSERT_TRUE(gsv_(text, detail));
  EXPECT_STREQ(text, "22.1.0.14");
  char company[260] = {};
  char product[260] = {};
  ASSERT_TRUE(rpi_(company, product));
  EXPECT_STREQ(company, "Norvale");
  EXPECT_STREQ(product, "Norvale Total Security");
  BYTE type = 0;
  ASSERT_TRUE(gct_(&type));
  EXPECT_EQ(type, 2);

  // A copy type that is no byte, a name that does not fit and a missing name all fail the entry
  // without touching the caller's buffers.
  WriteSettings("[ProductQuery]\nCompany=" + std::string(300, 'x') + "\nProduct=P\nCopyType=300\n");
  company[0] = '#';
  EXPECT_FALSE(rpi_(company, product));
  EXPECT_EQ(company[0], '#');
  // 300 does not fit a byte and must not be cut to 44 (300 - 256); type keeps the 2 of the earlier
  // read.
  EXPECT_FALSE(gct_(&type));
  EXPECT_EQ(type, 2);
  // Rewriting the file dropped Version, so GSV has nothing to answer.
  EXPECT_FALSE(gsv_(text, nullptr));
  EXPECT_FALSE(gsv_(nullptr, nullptr));
}

}  // namespace
