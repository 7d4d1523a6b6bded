// The report pager through commands 106 and 103 on a real SQLite copy in the agent's temp folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "agent/reply/tests/client_fixture.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

constexpr const char* kCopy = "C:\\Program Files\\Vuzori\\Agent\\temp\\carpt.db";

struct Row {
  int64_t rowid;
  int module;
  int subModule;
  const char* data;  // null: NULL
};

class ReportPager : public ClientContextTest {
 protected:
  void SetUp() override {
    ClientContextTest::SetUp();
    std::filesystem::create_directories(agent_.Host("temp"));
  }
  std::string CopyHost() const { return agent_.Host("temp/carpt.db"); }
  void MakeCopy(const std::vector<Row>& rows) {
    CppSQLite3DB db;
    db.Open(kCopy);
    db.ExecDML("CREATE TABLE client_reports (report_data TEXT, module_id INTEGER, sub_module_id INTEGER);");
    for (const Row& r : rows) {
      CppSQLite3Statement insert = db.CompileStatement(
          "INSERT INTO client_reports (rowid, report_data, module_id, sub_module_id) VALUES (?1, ?2, ?3, ?4);");
      insert.Bind(1, r.rowid);
      if (r.data != nullptr) {
        insert.Bind(2, r.data);
      } else {
        insert.BindNull(2);
      }
      insert.Bind(3, r.module);
      insert.Bind(4, r.subModule);
      insert.ExecDML();
    }
    db.Close();
  }
  std::vector<int64_t> RowsLeft() {
    std::vector<int64_t> ids;
    CppSQLite3DB db;
    db.Open(kCopy);
    CppSQLite3Query q = db.ExecQuery("SELECT rowid FROM client_reports ORDER BY rowid;");
    for (; !q.Eof(); q.NextRow()) ids.push_back(q.GetInt64Field(0));
    return ids;
  }
  // One context for the whole run, as the core keeps one generator.
  BOOL Next(std::string& text) {
    char* out = nullptr;
    const BOOL ok = context_.GetResponse(103, &out);
    text = out != nullptr ? out : "";
    std::free(out);
    return ok;
  }
  BOOL Configure(const std::string& path, int count) {
    Json::Value payload(Json::objectValue);
    payload["DBPath"] = path;
    payload["RecordCount"] = count;
    return context_.SetCommand(106, FastJsonText(payload).c_str());
  }

  CCSPResponseDetailsForClient context_{&CoreRecorder::Notify};
};

std::string VirusBatch(int64_t first, int64_t last) {
  Json::Value batch(Json::objectValue);
  for (int64_t id = first; id <= last; ++id) {
    Json::Value report(Json::objectValue);
    report["id"] = Json::Int64(id);
    batch["virusScanList"].append(report);
  }
  return FastJsonText(batch);
}

std::vector<Row> IdRows(int64_t first, int64_t last) {
  static std::vector<std::string> texts;
  texts.clear();
  texts.reserve(static_cast<size_t>(last - first + 1));
  std::vector<Row> rows;
  for (int64_t id = first; id <= last; ++id) {
    texts.push_back("{\"id\":" + std::to_string(id) + "}");
    rows.push_back({id, 1, 0, texts.back().c_str()});
  }
  return rows;
}

// Rows 5 to 12 in batches of 5: 5-9, then 10-12 (rows up to 9 deleted), then the copy is deleted.
TEST_F(ReportPager, PagesInRowOrderAndDeletesTheCopyAtTheEnd) {
  MakeCopy(IdRows(5, 12));
  ASSERT_TRUE(Configure(kCopy, 5));
  std::string text;
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(5, 9));
  EXPECT_EQ(RowsLeft(), (std::vector<int64_t>{5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(10, 12));
  EXPECT_EQ(RowsLeft(), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_TRUE(context_.ReportPager().Exhausted());
  EXPECT_FALSE(Next(text)) << "no more records";
  EXPECT_FALSE(std::filesystem::exists(CopyHost()));
  EXPECT_TRUE(HasMessage(Logged(), "No more records available"));
}

TEST_F(ReportPager, EmptyTableDeletesTheCopyAtOnce) {
  MakeCopy({});
  ASSERT_TRUE(Configure(kCopy, 5));
  std::string text;
  EXPECT_FALSE(Next(text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(std::filesystem::exists(CopyHost()));
}

// Row ids near and past 2^31 neither wrap into an empty batch nor lose the copy unsent; a batch
// size near 2^31 reads the whole table.
TEST_F(ReportPager, SixtyFourBitRowIdsAndCounts) {
  const int64_t big = (int64_t{1} << 31) - 2;
  MakeCopy(IdRows(big, big + 3));
  ASSERT_TRUE(Configure(kCopy, 2));
  std::string text;
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(big, big + 1));
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(big + 2, big + 3));
  EXPECT_EQ(context_.ReportPager().LastRowId(), big + 3);

  CCSPResponseDetailsForClient fresh(&CoreRecorder::Notify);
  std::filesystem::remove(CopyHost());
  MakeCopy(IdRows(1, 3));
  ASSERT_TRUE(fresh.SetCommand(
      106, (std::string("{\"DBPath\":\"") + "C:\\\\Program Files\\\\Vuzori\\\\Agent\\\\temp\\\\carpt.db" +
            "\",\"RecordCount\":2147483647}")
               .c_str()));
  char* out = nullptr;
  ASSERT_TRUE(fresh.GetResponse(103, &out));
  EXPECT_EQ(std::string(out), VirusBatch(1, 3));
  std::free(out);
}

// Unusable rows (NULL, not JSON, an unknown module, a dropped sub-module) are skipped; a batch of
// nothing else is dropped and the pager reads on; only the exhausted table deletes the copy.
TEST_F(ReportPager, UnusableBatchesAreDroppedAndReadingGoesOn) {
  MakeCopy({{1, 1, 0, nullptr},
            {2, 1, 0, "not json"},
            {3, 4, 0, "{\"x\":1}"},
            {4, 3, 1, "{\"x\":2}"},
            {5, 20, 3, "{\"x\":3}"},
            {6, 19, 0, "{\"x\":4}"},
            {7, 2, 0, "{\"id\":7}"}});
  ASSERT_TRUE(Configure(kCopy, 3));
  std::string text;
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, "{\"antiMalwareList\":[{\"id\":7}]}\n");
  EXPECT_TRUE(std::filesystem::exists(CopyHost()));
  EXPECT_FALSE(Next(text));
  EXPECT_FALSE(std::filesystem::exists(CopyHost()));
  const std::string log = Logged();
  EXPECT_TRUE(HasMessage(log, "Null value"));
  EXPECT_TRUE(HasMessage(log, "parse failed for(not json)"));
  EXPECT_TRUE(HasMessage(log, "Invalid module id : (4)."));
  EXPECT_TRUE(HasMessage(log, "Invalid module id : (19)."));
}

// One row of each module goes to its member, byte for byte; module 20 sub-module 2 replaces
// "clientAssetInfo", so of two the second stays.
TEST_F(ReportPager, EveryModuleHasItsMember) {
  const std::vector<std::pair<std::pair<int, int>, const char*>> modules = {
      {{1, 0}, "virusScanList"},
      {{2, 0}, "antiMalwareList"},
      {{3, 2}, "webSecurityList"},
      {{5, 0}, "deviceControlList"},
      {{6, 0}, "applicationControlOnAccessList"},
      {{7, 0}, "applicationControlOnDemandList"},
      {{8, 0}, "intrusionPreventionList"},
      {{9, 0}, "portScanList"},
      {{10, 0}, "ddosList"},
      {{11, 0}, "firewallList"},
      {{12, 0}, "vulnerabilityScanList"},
      {{13, 0}, "fileActivityMonitorList"},
      {{14, 0}, "dataLossPreventionList"},
      {{15, 0}, "dataAtRestScanList"},
      {{16, 0}, "patchScanList"},
      {{17, 0}, "patchInstallList"},
      {{18, 0}, "firewallWifiList"},
      {{20, 4}, "installedProgramList"},
      {{21, 0}, "ransomewareList"},
      {{22, 0}, "endpointThreatHuntList"},
      {{23, 0}, "googleAccessControllerList"},
  };
  std::vector<Row> rows;
  Json::Value expected(Json::objectValue);
  int64_t id = 1;
  static std::vector<std::string> texts;
  texts.clear();
  texts.reserve(modules.size() + 2);
  for (const auto& [module, member] : modules) {
    texts.push_back("{\"m\":" + std::to_string(module.first) + "}");
    rows.push_back({id++, module.first, module.second, texts.back().c_str()});
    Json::Value report(Json::objectValue);
    report["m"] = module.first;
    expected[member].append(report);
  }
  rows.push_back({id++, 20, 2, "{\"asset\":1}"});
  rows.push_back({id++, 20, 2, "{\"asset\":2}"});
  expected["clientAssetInfo"]["asset"] = 2;
  MakeCopy(rows);
  ASSERT_TRUE(Configure(kCopy, 100));
  std::string text;
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, FastJsonText(expected));
}

// 106 from the server: only a file directly in the agent's temp folder; anything else is refused
// and leaves the pager's path, its count and every file as they were.
TEST_F(ReportPager, DatabasePathConfinedToTheTempFolder) {
  MakeCopy(IdRows(1, 2));
  ASSERT_TRUE(Configure(kCopy, 5));
  plat::testing::WriteHostFile(agent_.Host("config/other.db"), "keep");
  const std::vector<std::string> refused = {
      "C:\\Program Files\\Vuzori\\Agent\\config\\other.db",
      "C:\\Program Files\\Vuzori\\Agent\\temp\\..\\config\\other.db",
      "C:\\Program Files\\Vuzori\\Agent\\temp\\sub\\carpt.db",
      "C:\\Program Files\\Vuzori\\Agent\\temp\\",
      "C:\\Program Files\\Vuzori\\Agent\\tempo\\carpt.db",
      "D:\\carpt.db",
      "carpt.db",
      "",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Configure(path, 7));
    EXPECT_EQ(std::wstring(context_.ReportDbPath()), L"C:\\Program Files\\Vuzori\\Agent\\temp\\carpt.db");
    EXPECT_EQ(context_.ReportBatchSize(), 5);
  }
  EXPECT_EQ(plat::testing::ReadHostFile(agent_.Host("config/other.db")), "keep");
  // The folder's name in another case is the same folder.
  EXPECT_TRUE(Configure("c:\\program files\\vuzori\\agent\\TEMP\\carpt.db", 5));

  // A path in the folder whose file is missing is not created by reading.
  ASSERT_TRUE(Configure("C:\\Program Files\\Vuzori\\Agent\\temp\\missing.db", 5));
  std::string text;
  EXPECT_FALSE(Next(text));
  EXPECT_FALSE(std::filesystem::exists(agent_.Host("temp/missing.db")));
}

// A failure part-way keeps the position: the batch is read again, nothing is deleted unsent.
TEST_F(ReportPager, FailureKeepsThePosition) {
  MakeCopy(IdRows(1, 6));
  ASSERT_TRUE(Configure(kCopy, 3));
  std::string text;
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(1, 3));
  // The table out of reach for a moment: the delete of the sent batch cannot run.
  {
    CppSQLite3DB db;
    db.Open(kCopy);
    db.ExecDML("ALTER TABLE client_reports RENAME TO held;");
  }
  EXPECT_FALSE(Next(text));
  EXPECT_EQ(context_.ReportPager().LastRowId(), 3);
  {
    CppSQLite3DB db;
    db.Open(kCopy);
    db.ExecDML("ALTER TABLE held RENAME TO client_reports;");
  }
  ASSERT_TRUE(Next(text));
  EXPECT_EQ(text, VirusBatch(4, 6));
  EXPECT_EQ(RowsLeft(), (std::vector<int64_t>{4, 5, 6}));
}

}  // namespace
