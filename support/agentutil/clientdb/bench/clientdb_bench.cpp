// The client database as the core uses it: every routine opens the database, runs its statement and
// closes it again. Each is timed next to its anchor in the same run, plain SQLite on the same kind
// of file: a blob read against (a) one connection kept open, a statement prepared and finished per
// read, and (b) open, SELECT and close per read; 10,000 queued records, each its own commit, then
// fetched and cleared in one transaction, against the same on one connection. "ratio" is ours over
// the anchor's time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/core/clientblobs.h"
#include "platform/testing/benchmain.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;
using Clock = std::chrono::steady_clock;

// Made on first use and removed by main once every benchmark has run, with its files: nothing is
// left behind in the temporary folder.
AgentMachine* g_machine = nullptr;

// An agent's database as it looks after a while: the build-address blocks, digests, counters.
agentutil_test::AgentMachine& Machine() {
  static AgentMachine* machine = [] {
    auto* m = g_machine = new AgentMachine;
    std::vector<char> block(kBuildUrlBlockSize, 'u');
    for (DWORD id : {40u, 46u, 69u}) SetClientBlobData(id, block.data(), kBuildUrlBlockSize);
    for (DWORD id = 17; id <= 24; ++id) SetClientBlobData(id, "0123456789abcdef", 16);
    const int32_t registered = 3;
    SetClientRegStatus(&registered, false);
    return m;
  }();
  return *machine;
}

sqlite3* OpenPlain(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 60000);
  return db;
}

// The registration status row, read with plain SQLite on `db`.
bool PlainRead(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select Data from ClientInfo where ID = ?1 and Type = ?2;", -1, &s, nullptr);
  sqlite3_bind_int(s, 1, 25);
  sqlite3_bind_int(s, 2, CLIENTDB_TYPE_BINARY);
  const bool found = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) > 0;
  sqlite3_finalize(s);
  return found;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_ReadOneBlob(benchmark::State& state) {
  const std::string file = Machine().Agent("config/clntinfo.db");
  sqlite3* kept = OpenPlain(file);
  int32_t status = 0;
  double own = 0, oneConnection = 0, openEach = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!GetClientRegStatus(&status, false) || status != 3) state.SkipWithError("read failed");
    const auto t1 = Clock::now();
    if (!PlainRead(kept)) state.SkipWithError("anchor read failed");
    const auto t2 = Clock::now();
    sqlite3* each = OpenPlain(file);
    if (!PlainRead(each)) state.SkipWithError("anchor read failed");
    sqlite3_close(each);
    const auto t3 = Clock::now();
    own += Micros(t1 - t0);
    oneConnection += Micros(t2 - t1);
    openEach += Micros(t3 - t2);
  }
  sqlite3_close(kept);
  const double n = static_cast<double>(state.iterations());
  state.counters["own_us"] = own / n;
  state.counters["one_connection_us"] = oneConnection / n;
  state.counters["open_each_us"] = openEach / n;
  state.counters["ratio_one_connection"] = own / oneConnection;
  state.counters["ratio_open_each"] = own / openEach;
}
BENCHMARK(BM_ReadOneBlob)->Unit(benchmark::kMicrosecond);

void BM_ReadBuildAddressBlock(benchmark::State& state) {
  Machine();
  std::vector<char> block(kBuildUrlBlockSize);
  for (auto _ : state) {
    if (!GetClientBlobData(40, block.data(), kBuildUrlBlockSize)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadBuildAddressBlock)->Unit(benchmark::kMicrosecond);

// 10,000 records queued one call each (as the core queues acknowledgements), then fetched at once.
void BM_PendingTasks10000(benchmark::State& state) {
  Machine();
  const std::string ack(200, 'a');
  // The anchor's file: the agent's table, the agent's journal settings.
  const std::string anchorFile = Machine().Agent("config/anchor.db");
  sqlite3* db = OpenPlain(anchorFile);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "create table IF NOT EXISTS PendingTasks (ID integer, Type integer, Data blob );", nullptr, nullptr,
               nullptr);
  double own = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      if (!SetClientPendingCommands(14, ack.data(), static_cast<DWORD>(ack.size()))) state.SkipWithError("add failed");
    }
    PENDING_TASK_LIST* list = nullptr;
    if (!GetClientPendingTasks(&list) || list == nullptr || list->size() != 10000) state.SkipWithError("fetch failed");
    FreeClientPendingTasks(&list);
    const auto t1 = Clock::now();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into PendingTasks values (?1, ?2, ?3);", -1, &insert, nullptr);
    for (int i = 0; i < 10000; ++i) {
      sqlite3_bind_int(insert, 1, 14);
      sqlite3_bind_int(insert, 2, CLIENTDB_TYPE_BINARY);
      sqlite3_bind_text(insert, 3, ack.data(), static_cast<int>(ack.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("anchor add failed");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "begin immediate;", nullptr, nullptr, nullptr);
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(db, "select ID, Data from PendingTasks order by rowid;", -1, &all, nullptr);
    int rows = 0;
    std::vector<std::string> fetched;
    while (sqlite3_step(all) == SQLITE_ROW) {
      fetched.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(all, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(all, 1)));
      ++rows;
    }
    sqlite3_finalize(all);
    sqlite3_exec(db, "delete from PendingTasks; commit;", nullptr, nullptr, nullptr);
    if (rows != 10000) state.SkipWithError("anchor fetch failed");
    const auto t2 = Clock::now();
    own += Micros(t1 - t0) / 1000;
    anchor += Micros(t2 - t1) / 1000;
  }
  sqlite3_close(db);
  const double n = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own / n;
  state.counters["anchor_ms"] = anchor / n;
  state.counters["ratio"] = own / anchor;
}
BENCHMARK(BM_PendingTasks10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return plat::testing::RunBenchmarksThenCleanUp(argc, argv, [] { delete g_machine; });
}
