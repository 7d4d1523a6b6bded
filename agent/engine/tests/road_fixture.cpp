/*
 * Plays both ends of the report road: the response library that hands out report rows and the
 * server the core posts them to. A row goes from a client_reports table through NextBatch into a
 * response list, then through the road module to the peer handler, which records the body as seen
 * and, unless it drops or refuses it, as taken. SetUp starts the peer first because the agent's
 * settings and tenant file are built from its certificate file and port.
 */
#include "agent/engine/tests/road_fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/paths.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"

namespace roadtest {
namespace {

const std::vector<std::string> kModules = {"devmark.dll",   "serverlink.dll", "agentreply.dll",  "msgreader.dll",
                                           "msgwriter.dll", "agentutil.dll",  "editioninfo.dll", "tracelog.dll",
                                           "registry.dll",  "agentres.dll",   "sysprobe.dll"};

std::string HostOf(const std::wstring& windowsPath) {
  std::string host;
  if (!plat::MapPath(windowsPath, host)) throw std::runtime_error("unmapped path");
  return host;
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::wstring& windowsPath) {
    const std::string host = HostOf(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    if (sqlite3_open(host.c_str(), &db) != SQLITE_OK) {
      // The destructor does not run when the constructor throws, and a failed sqlite3_open can
      // still leave a handle, so it is closed here.
      sqlite3_close(db);
      throw std::runtime_error("sqlite open");
    }
    Exec("CREATE TABLE IF NOT EXISTS client_reports (report_data TEXT, module_id INTEGER, sub_module_id INTEGER);");
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  }
};

int64_t NowAs100ns() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  // Microseconds times ten are 100 ns units, and the constant moves the origin from 1970 to the
  // 1601 of Windows file time; NowSeconds takes the same constant off again.
  return std::chrono::duration_cast<std::chrono::microseconds>(since1970).count() * 10 + 116444736000000000ll;
}

}  // namespace

// A range with last below first adds no rows but still creates the file and its table, so (1, 0)
// makes an empty database.
void AddReportRows(const std::wstring& windowsPath, int first, int last) {
  Db db(windowsPath);
  for (int n = first; n <= last; ++n)
    db.Exec("INSERT INTO client_reports VALUES ('row-" + std::to_string(n) + "', 1, 0);");
}

// Opening creates what is missing, so a copy that was deleted reads as no rows and exists again,
// empty, afterwards.
std::vector<std::string> ReportRowsLeft(const std::wstring& windowsPath) {
  Db db(windowsPath);
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT report_data FROM client_reports ORDER BY rowid;", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return rows;
}

// With a record count of 5 and rows 1 to 12, successive calls hand out 1-5, 6-10 and 11-12; the
// fourth deletes 11-12, finds nothing, removes the file and returns false. If the caller stops
// after the first call, all twelve rows are still in the table.
bool LibraryStandIn::NextBatch(std::string& payload) {
  if (dbPath_.empty()) return false;
  std::wstring path;
  if (!plat::Utf8ToWide(dbPath_, path)) return false;
  Db db(path);
  for (long long id : handedOut_) db.Exec("DELETE FROM client_reports WHERE rowid = " + std::to_string(id) + ";");
  handedOut_.clear();
  sqlite3_stmt* statement = nullptr;
  const std::string sql =
      "SELECT rowid, report_data FROM client_reports ORDER BY rowid LIMIT " + std::to_string(recordCount_) + ";";
  sqlite3_prepare_v2(db.db, sql.c_str(), -1, &statement, nullptr);
  Json::Value rows(Json::arrayValue);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    handedOut_.push_back(sqlite3_column_int64(statement, 0));
    Json::Value row(Json::objectValue);
    row["report_data"] = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    rows.append(row);
  }
  sqlite3_finalize(statement);
  if (rows.empty()) {
    // "No more records available": the library deletes an exhausted copy.
    sqlite3_close(db.db);
    // Cleared so that the destructor does not close the same handle a second time.
    db.db = nullptr;
    std::remove(HostOf(path).c_str());
    return false;
  }
  Json::Value batch(Json::objectValue);
  batch["client_reports"] = rows;
  payload = FastJsonText(batch);
  return true;
}

BOOL LibraryStandIn::CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) {
  std::lock_guard<std::mutex> lock(mutex_);
  RESPONSE_DETAILS* tail = nullptr;
  for (REQUEST_DETAILS* r = request->pRequestDetailsList; r != nullptr; r = r->pNext) {
    const std::string data = r->pszData != nullptr ? r->pszData : "";
    seen_.push_back({r->dwCommandId, r->dwContext, r->dwCommandType, data});
    if (r->dwCommandType == CSP_CMD_TYPE_SET || r->dwCommandType == CSP_CMD_TYPE_CALLBACK) {
      if (r->dwCommandId == CSP_CMD_ID_SET_CLIENT_REPORT_DB_INFO) {
        Json::Value info;
        if (!ReadJsonText(data, info)) return FALSE;
        const std::string path = info["DBPath"].asString();
        // Row ids mean something in one database only: kept across a change of path, they would
        // make NextBatch delete rows of the new file that were never handed out. The same path
        // sent again keeps them, so the batch before still gets deleted.
        if (path != dbPath_) handedOut_.clear();
        dbPath_ = path;
        recordCount_ = info["RecordCount"].asUInt();
      } else if (r->dwCommandId == 11 && onReset) {
        // Runs with mutex_ held, so the callback must not call Seen or CreateResponse on this
        // object.
        onReset();
      }
      continue;
    }
    std::string payload;
    if (r->dwCommandId == CSP_CMD_ID_GET_CLIENT_REPORTS) {
      if (!NextBatch(payload)) {
        // Drops the nodes already built for earlier requests of this message, so the failure
        // leaves an empty list; FreeResponse takes no lock and can be called with mutex_ held.
        FreeResponse(response);
        return FALSE;
      }
    } else {
      auto answer = answers.find(r->dwCommandId);
      if (answer == answers.end()) {
        FreeResponse(response);
        return FALSE;
      }
      payload = answer->second;
    }
    // Zeroed memory leaves pNext null, which ends the list; calloc and strdup pair with the free
    // calls in FreeResponse.
    auto* node = static_cast<RESPONSE_DETAILS*>(std::calloc(1, sizeof(RESPONSE_DETAILS)));
    node->dwCommandId = r->dwCommandId;
    node->dwContext = r->dwContext;
    node->dwCommandType = r->dwCommandType;
    node->pszResponse = strdup(payload.c_str());
    if (tail == nullptr) {
      response->pResponseDetailsList = node;
    } else {
      tail->pNext = node;
    }
    tail = node;
  }
  return TRUE;
}

BOOL LibraryStandIn::FreeResponse(RESPONSE_MSG* response) {
  while (RESPONSE_DETAILS* node = response->pResponseDetailsList) {
    response->pResponseDetailsList = node->pNext;
    std::free(node->pszResponse);
    std::free(node);
  }
  return TRUE;
}

std::vector<SeenByLibrary> LibraryStandIn::Seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void RoadOnPeer::SetUp() {
  std::string error;
  ASSERT_TRUE(peer_.Start(&error)) << error;
  peer_.AddHandler([this](const mgmtpeer::HttpRequest& request, mgmtpeer::HttpReply& reply) {
    Json::Value body;
    mgmtpeer::ParseJsonText(request.body, body);
    const std::string type = body.isObject() ? body.get("type", "").asString() : std::string();
    // Called before mutex_ is taken, so it may use DropAll, RefuseNth or Taken, and what it sets
    // already applies to this request: a DropAll made on the third batch drops that third batch.
    if (onRequest) onRequest(body);
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.push_back(body);
    if (type == drop_) {
      reply.fault = mgmtpeer::Fault::kDrop;
      return true;
    }
    // Counts run per type over the whole test and skip dropped requests. With a refusal set at 3,
    // the third counted request fails and the fourth is taken; a setting of 0 matches none, since
    // the first count is 1.
    const int n = ++counts_[type];
    auto refused = refuse_.find(type);
    if (refused != refuse_.end() && refused->second == n) {
      Json::Value answer(Json::objectValue);
      answer["actionStatus"] = false;
      answer["allErrorCodes"].append(5);
      reply = mgmtpeer::JsonReply(answer);
      return true;
    }
    taken_.push_back(body);
    return false;
  });
  agentkit::AgentInstall install{.modules = kModules};
  install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                             plat::WideToUtf8Lossy(plat::HostToWindowsPath(peer_.caFile())) + "\r\n";
  agent_ = agentkit::InstallAgent(install);
  // The road module goes where the core lives, so that the libraries it links are the agent folder's.
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  std::string folder(self, static_cast<size_t>(length));
  folder.resize(folder.rfind('/'));
  plat::testing::WriteHostFile(agent_.Host("engineroads.dll"),
                               plat::testing::ReadHostFile(folder + "/engineroads.dll"));
  module_ = LoadLibraryW((agent_.folder + L"engineroads.dll").c_str());
  ASSERT_NE(module_, nullptr);
  auto hooks = reinterpret_cast<const RoadHooks* (*)()>(GetProcAddress(module_, "EngineRoadHooks"));
  ASSERT_NE(hooks, nullptr);
  road_ = hooks();
  const Json::Value tenant = mgmtpeer::TenantDocument(peer_.config(), peer_.port(), "TENANT-0001", 60);
  char text[kTenantFileBufferSize];
  ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
  plat::testing::WriteHostFile(agent_.Tenant(), text);
  const int32_t registered = 3;
  ASSERT_TRUE(SetClientRegStatus(&registered, false));
  // A still clock: the ages of copies and of periodic events are exact.
  clock_ = std::make_unique<plat::ManualClock>(NowAs100ns());
  plat::SetClock(clock_.get());
  ASSERT_TRUE(road_->CreateComm(&comm_));
  ASSERT_TRUE(road_->RegisterThread(comm_));
}

// Also runs after SetUp gave up at a failed assertion, so the module, its table and the server
// object may each still be null.
void RoadOnPeer::TearDown() {
  if (HasFailure() && getenv("ROAD_DEBUG") != nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(agent_.Host("eventlog")))
      fprintf(stderr, "=== %s\n%s\n", entry.path().c_str(), plat::testing::ReadHostFile(entry.path()).c_str());
  }
  if (road_ != nullptr) {
    road_->UpdatePassive(~0u, true);
    if (comm_ != nullptr) road_->DestroyComm(comm_);
  }
  comm_ = nullptr;
  road_ = nullptr;
  peer_.Stop();
  // Unloaded only after DestroyComm has run, because the table behind road_ and the functions it
  // points to live in this module.
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  plat::SetClock(nullptr);
}

std::vector<Json::Value> RoadOnPeer::Bodies(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json::Value> out;
  for (const Json::Value& body : bodies_) {
    if (body.isObject() && body.get("type", "").asString() == type) out.push_back(body);
  }
  return out;
}

std::vector<Json::Value> RoadOnPeer::Taken(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json::Value> out;
  for (const Json::Value& body : taken_) {
    if (body.isObject() && body.get("type", "").asString() == type) out.push_back(body);
  }
  return out;
}

void RoadOnPeer::RefuseNth(const std::string& type, int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_[type] = n;
}

// Holds a single type, so a second call ends the dropping of the first.
void RoadOnPeer::DropAll(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = type;
}

}  // namespace roadtest
