// The report road with the installed response library's own pager (not the stand-in): a stored copy
// of the product's report database is handed out batch by batch and posted as "putClientReports";
// every row reaches the server once, a refused batch keeps its rows for the next run, and the copy is
// deleted once it is exhausted.
#include <sqlite3.h>

#include <filesystem>

#include "agent/core/clientblobs.h"
#include "agent/engine/tests/road_fixture.h"
#include "comm/messages/include/responsegen.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace roadtest {
namespace {

const std::wstring kCopy = std::wstring(agentkit::kAgentFolder) + L"temp\\carpt.db";

BOOL IgnoreNotice(DWORD, ULONG_PTR, ULONG_PTR) { return TRUE; }

std::vector<int> Numbers(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; ++n) out.push_back(n);
  return out;
}

class LibraryReports : public RoadOnPeer {
 protected:
  std::string CopyHost() const {
    std::string host;
    EXPECT_TRUE(plat::MapPath(kCopy, host));
    return host;
  }
  // The copy the core left from an earlier run, with virus-scan reports {"n": first..last}, as the
  // product writes them (JSON text, module 1).
  void LeaveCopy(int first, int last) {
    const std::string host = CopyHost();
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(host.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE IF NOT EXISTS client_reports (report_data TEXT, module_id INTEGER, sub_module_id INTEGER);";
    for (int n = first; n <= last; ++n)
      sql += "INSERT INTO client_reports VALUES ('{\"n\":" + std::to_string(n) + "}', 1, 0);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string path = plat::WideToUtf8Lossy(kCopy);
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_PATH, path.data(), static_cast<DWORD>(path.size())));
    const uint64_t now = NowSeconds();
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_TIME, &now, sizeof now));
  }
  bool CopyExists() const { return std::filesystem::exists(CopyHost()); }
  // One report task run with a generator of the installed library, living for the run as the task's does.
  void Run() {
    HMODULE library = LoadLibraryW((agent_.folder + L"agentreply.dll").c_str());
    ASSERT_NE(library, nullptr);
    auto create =
        reinterpret_cast<decltype(&CreateCAResponseGenObjNew)>(GetProcAddress(library, "CreateCAResponseGenObjNew"));
    auto destroy =
        reinterpret_cast<decltype(&DeleteCAResponseGenObj)>(GetProcAddress(library, "DeleteCAResponseGenObj"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    IResponseGen* generator = nullptr;
    ASSERT_TRUE(create(&generator, &IgnoreNotice));
    ASSERT_TRUE(generator->Init());
    EXPECT_TRUE(road_->RunReportTransfer(generator, comm_));
    generator->Deinit();
    destroy(generator);
    FreeLibrary(library);
  }
  // The report numbers of the batches the server took, in order, from the `skip`-th on.
  std::vector<int> TakenNumbers(size_t skip) const {
    std::vector<int> out;
    const std::vector<Json::Value> bodies = Taken("putClientReports");
    for (size_t i = skip; i < bodies.size(); ++i) {
      for (const Json::Value& element : bodies[i]["resp"]) {
        for (const Json::Value& report : element["payload"]["virusScanList"]) out.push_back(report["n"].asInt());
      }
    }
    return out;
  }
};

TEST_F(LibraryReports, EveryRowArrivesOnceARefusedBatchStaysAndTheCopyGoesAtTheEnd) {
  uint32_t chunk = 5;
  ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CHUNK_SIZE, &chunk, sizeof chunk));
  struct Case {
    const char* name;
    int refused;  // the n-th batch of the first run is refused (0: none)
    std::vector<int> firstRun;
  };
  const std::vector<Case> cases = {
      {"every batch taken", 0, Numbers(1, 23)},
      {"the third batch refused", 3, Numbers(1, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveCopy(1, 23);
    const size_t before = Taken("putClientReports").size();
    const size_t posted = Bodies("putClientReports").size();
    RefuseNth("putClientReports", c.refused == 0 ? 0 : static_cast<int>(posted) + c.refused);
    Run();
    EXPECT_EQ(TakenNumbers(before), c.firstRun);
    EXPECT_EQ(CopyExists(), c.refused != 0);
    if (c.refused == 0) continue;
    // The next run starts with the refused batch and sends only what the server has not taken.
    RefuseNth("putClientReports", 0);
    const size_t second = Taken("putClientReports").size();
    Run();
    EXPECT_EQ(TakenNumbers(second), Numbers(11, 23));
    EXPECT_EQ(TakenNumbers(before), Numbers(1, 23));
    EXPECT_FALSE(CopyExists());
  }
}

}  // namespace
}  // namespace roadtest
