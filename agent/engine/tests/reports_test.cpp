// The report road against the loopback peer: the product's report database copied to carpt.db and
// posted batch by batch as "putClientReports"; what the server did not take stays in the copy for the
// next run, and nothing it took is sent again.
#include <future>
#include <set>

#include "agent/core/clientblobs.h"
#include "agent/engine/tests/road_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace roadtest {
namespace {

const std::wstring kProductDb = L"C:\\ProgramData\\Scanner\\reports.db";
const std::wstring kCopy = std::wstring(agentkit::kAgentFolder) + L"temp\\carpt.db";

// The report rows one putClientReports body carries.
std::vector<std::string> RowsIn(const Json::Value& body) {
  std::vector<std::string> rows;
  for (const Json::Value& element : body["resp"]) {
    for (const Json::Value& row : element["payload"]["client_reports"]) rows.push_back(row["report_data"].asString());
  }
  return rows;
}

std::vector<std::string> Rows(int first, int last) {
  std::vector<std::string> rows;
  for (int n = first; n <= last; ++n) rows.push_back("row-" + std::to_string(n));
  return rows;
}

// The rows of the batches the server took, in the order it took them.
std::vector<std::string> RowsOf(const std::vector<Json::Value>& bodies) {
  std::vector<std::string> rows;
  for (const Json::Value& body : bodies) {
    for (std::string& row : RowsIn(body)) rows.push_back(std::move(row));
  }
  return rows;
}

class Reports : public RoadOnPeer {
 protected:
  void SetUp() override {
    RoadOnPeer::SetUp();
    ProductAnswers(true);
  }
  // The product answers request 10 with its database's path (or with an empty one).
  void ProductAnswers(bool withPath) {
    Json::Value path(Json::objectValue);
    path["Path"] = withPath ? plat::WideToUtf8Lossy(kProductDb) : std::string();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    answers_[10] = Json::writeString(writer, path);
  }
  static void ClearRows(const std::wstring& path) {
    std::string host;
    ASSERT_TRUE(plat::MapPath(path, host));
    // A removed file is what the product's "new database" means to the agent.
    std::remove(host.c_str());
    AddReportRows(path, 1, 0);
  }
  static void SetChunk(uint32_t rows) { ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CHUNK_SIZE, &rows, sizeof rows)); }
  // One report task run: the library's reader lives for the run, as the task's generator does.
  bool Run(LibraryStandIn* library = nullptr) {
    LibraryStandIn own;
    if (library == nullptr) library = &own;
    library->answers = answers_;
    library->onReset = [] { ClearRows(kProductDb); };
    const bool result = road_->RunReportTransfer(library, comm_);
    for (const SeenByLibrary& s : library->Seen()) seen_.push_back(s);
    return result;
  }
  // The report-database requests of every run so far.
  std::vector<Json::Value> DatabaseRequests() const {
    std::vector<Json::Value> out;
    for (const SeenByLibrary& s : seen_) {
      Json::Value info;
      if (s.id == CSP_CMD_ID_SET_CLIENT_REPORT_DB_INFO && mgmtpeer::ParseJsonText(s.data, info)) out.push_back(info);
    }
    return out;
  }

  std::map<DWORD, std::string> answers_;
  std::vector<SeenByLibrary> seen_;
};

TEST_F(Reports, ABatchTheServerDidNotTakeStaysInTheCopyAndEveryRowArrivesOnce) {
  struct Case {
    const char* name;
    bool refuse;  // the server answers the third batch with a failure; else it never reaches the server
  };
  for (const Case& c : std::vector<Case>{{"refused", true}, {"not delivered", false}}) {
    SCOPED_TRACE(c.name);
    SetChunk(5);
    ClearRows(kProductDb);
    AddReportRows(kProductDb, 1, 23);
    const size_t before = Taken("putClientReports").size();
    if (c.refuse) {
      RefuseNth("putClientReports", 3);
    } else {
      onRequest = [this, n = 0](const Json::Value& body) mutable {
        if (body.get("type", "").asString() == "putClientReports" && ++n == 3) DropAll("putClientReports");
      };
    }
    ASSERT_TRUE(Run());
    // The first two batches are gone from the copy, the third and the rest stay; the product has
    // started a new database.
    EXPECT_EQ(ReportRowsLeft(kCopy), Rows(11, 23));
    EXPECT_TRUE(ReportRowsLeft(kProductDb).empty());
    EXPECT_EQ(Taken("putClientReports").size(), before + 2);

    // The server takes everything again; new reports came in meanwhile.
    onRequest = nullptr;
    DropAll("");
    RefuseNth("putClientReports", 0);
    AddReportRows(kProductDb, 24, 26);
    ASSERT_TRUE(Run());
    const std::vector<Json::Value> taken = Taken("putClientReports");
    EXPECT_EQ(RowsOf({taken.begin() + static_cast<long>(before), taken.end()}), Rows(1, 26));
    EXPECT_TRUE(ReportRowsLeft(kCopy).empty());
  }
  // Each batch named the copy and the server's batch size.
  const std::vector<Json::Value> requests = DatabaseRequests();
  ASSERT_FALSE(requests.empty());
  for (const Json::Value& info : requests) {
    EXPECT_EQ(info["RecordCount"].asUInt(), 5u);
    EXPECT_EQ(info["DBPath"].asString(), plat::WideToUtf8Lossy(kCopy));
  }
}

TEST_F(Reports, AnOldCopyIsSentFirstWhileItIsYoungerThanADay) {
  struct Case {
    const char* name;
    bool copyExists;
    uint64_t ageSeconds;
    bool productAnswers;  // with a database path
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a fresh copy", true, 0, true, Rows(1, 5)},
      {"a day less a second", true, 86399, true, Rows(1, 5)},
      {"a day old: replaced by a new copy", true, 86400, true, Rows(4, 5)},
      {"the named copy is gone", false, 0, true, Rows(4, 5)},
      {"expired and no new copy: the old one after all", true, 90000, false, Rows(1, 3)},
      {"fresh and no new copy", true, 0, false, Rows(1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteClientBlobData(DB_ID_CLIENT_CHUNK_SIZE);
    ClearRows(kProductDb);
    AddReportRows(kProductDb, 4, 5);
    ClearRows(kCopy);
    if (c.copyExists) {
      AddReportRows(kCopy, 1, 3);
    } else {
      std::string host;
      ASSERT_TRUE(plat::MapPath(kCopy, host));
      std::remove(host.c_str());
    }
    const std::string copy = plat::WideToUtf8Lossy(kCopy);
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_PATH, copy.data(), static_cast<DWORD>(copy.size())));
    const uint64_t madeAt = NowSeconds() - c.ageSeconds;
    ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_CA_REPORT_DB_TIME, &madeAt, sizeof madeAt));
    ProductAnswers(c.productAnswers);
    const size_t before = Taken("putClientReports").size();
    ASSERT_TRUE(Run());
    const std::vector<Json::Value> taken = Taken("putClientReports");
    EXPECT_EQ(RowsOf({taken.begin() + static_cast<long>(before), taken.end()}), c.sent);
  }
  // Without a batch size from the server, batches of 100 rows.
  for (const Json::Value& info : DatabaseRequests()) EXPECT_EQ(info["RecordCount"].asUInt(), 100u);
}

TEST_F(Reports, TheUnregisterNoticeStopsAtTheNextBatchWithoutSendingATakenBatchAgain) {
  SetChunk(5);
  ClearRows(kProductDb);
  AddReportRows(kProductDb, 1, 12);
  onRequest = [this](const Json::Value& body) {
    if (body.get("type", "").asString() == "putClientReports")
      road_->UpdatePassive(CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER, false);
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(Taken("putClientReports").size(), 1u);
  EXPECT_EQ(ReportRowsLeft(kCopy), Rows(6, 12));

  onRequest = nullptr;
  road_->UpdatePassive(CA_THREAD_PASSIVE_NOTIFICATION_CLIENT_UNREGISTER, true);
  ASSERT_TRUE(Run());
  EXPECT_EQ(RowsOf(Taken("putClientReports")), Rows(1, 12));
}

TEST_F(Reports, ASecondTransferWhileOneRunsIsRefusedAtOnce) {
  SetChunk(5);
  ClearRows(kProductDb);
  AddReportRows(kProductDb, 1, 3);
  std::promise<bool> second;
  LibraryStandIn other;
  onRequest = [&, asked = false](const Json::Value& body) mutable {
    if (asked || body.get("type", "").asString() != "putClientReports") return;
    asked = true;
    second.set_value(road_->RunReportTransfer(&other, comm_));
  };
  ASSERT_TRUE(Run());
  EXPECT_FALSE(second.get_future().get());
  EXPECT_TRUE(other.Seen().empty());
  EXPECT_EQ(RowsOf(Taken("putClientReports")), Rows(1, 3));
}

}  // namespace
}  // namespace roadtest
