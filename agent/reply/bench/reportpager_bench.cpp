// The report pager over a copy of 100,000 rows of 500 bytes in batches of 1,000, beside the sqlite3
// command-line tool writing the same table as JSON in the same run. Budget: 50,000 rows/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/reply/clientreport.h"
#include "platform/testing/testkit.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

constexpr int kRows = 100000;
constexpr int kBatch = 1000;
constexpr const char* kCopy = "C:\\temp\\carpt.db";
// Modules whose rows are lists of the batch.
constexpr int kModules[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23};

// The source table, built once; each run pages a fresh copy of it.
class Source {
 public:
  Source() {
    std::filesystem::create_directories(root_.Host("c/temp"));
    CppSQLite3DB db;
    db.Open("C:\\temp\\source.db");
    db.ExecDML("CREATE TABLE client_reports (report_data TEXT, module_id INTEGER, sub_module_id INTEGER);");
    db.ExecDML("BEGIN;");
    CppSQLite3Statement insert = db.CompileStatement("INSERT INTO client_reports VALUES (?1, ?2, 0);");
    for (int i = 0; i < kRows; ++i) {
      // 500 bytes of report: a few members and a padded description.
      std::string report =
          "{\"id\":" + std::to_string(i) + ",\"threat\":\"Sample.Threat\",\"path\":\"C:\\\\x\",\"d\":\"";
      report += std::string(500 - report.size() - 2, 'd') + "\"}";
      insert.Bind(1, report.c_str());
      insert.Bind(2, kModules[i % (sizeof kModules / sizeof kModules[0])]);
      insert.ExecDML();
    }
    db.ExecDML("COMMIT;");
    db.Close();
  }
  std::string Host(const char* name) const { return root_.Host(std::string("c/temp/") + name); }
  void Copy() const {
    std::filesystem::copy_file(Host("source.db"), Host("carpt.db"), std::filesystem::copy_options::overwrite_existing);
  }

 private:
  plat::testing::TempSysroot root_;
};

Source& TheSource() {
  static Source source;
  return source;
}

void BM_PageReportCopy(benchmark::State& state) {
  Source& source = TheSource();
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    source.Copy();
    state.ResumeTiming();
    CClientReport pager;
    std::string text;
    bool more = true;
    size_t bytes = 0;
    while (pager.GetClientReportData(kBatch, kCopy, text, more) && more) bytes += text.size();
    if (std::filesystem::exists(source.Host("carpt.db"))) state.SkipWithError("the copy was not deleted");
    benchmark::DoNotOptimize(bytes);
    rows += kRows;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PageReportCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the sqlite3 tool writing the whole table as JSON.
void BM_Sqlite3Json(benchmark::State& state) {
  Source& source = TheSource();
  const std::string command = "sqlite3 -json '" + source.Host("source.db") +
                              "' 'SELECT rowid, * FROM client_reports ORDER BY rowid;' > /dev/null";
  int64_t rows = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    rows += kRows;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sqlite3Json)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
