// Downloads of 200 MB over loopback HTTPS from nginx: webfetch beside `curl -o` in the same run,
// and the resume of a download cut at half (nginx then sends only the rest and the two checks);
// then fresh downloads and resumes at half in interleaved pairs, whose ratio is the resume's figure.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "deploy/libs/webfetch/tests/test_servers.h"
#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace {

namespace fs = std::filesystem;
using webfetchtest::Nginx;

constexpr size_t kBytes = 200u << 20;
constexpr const wchar_t* kFolder = L"C:\\Program Files\\Vuzori\\Agent\\temp\\download\\";

std::string Host(const std::wstring& win) {
  std::string host;
  if (!plat::MapPath(win, host)) throw std::runtime_error("no host path");
  return host;
}

// One machine and one nginx for the whole run.
struct World {
  Nginx nginx;
  plat::testing::TempSysroot root;
  agentkit::InstalledAgent agent;
  HMODULE agentutil = nullptr;
  std::string body;
  std::wstring url;

  World() {
    std::string error;
    if (!nginx.Start(&error)) throw std::runtime_error(error);
    agentkit::AgentInstall install{
        .modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll", "agentres.dll"}};
    install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                               plat::WideToUtf8Lossy(plat::HostToWindowsPath(nginx.caFile())) + "\r\n";
    agent = agentkit::InstallAgent(install);
    agentutil = LoadLibraryW((agent.folder + L"agentutil.dll").c_str());
    CreateDirectoryW((agent.folder + L"temp").c_str(), nullptr);
    CreateDirectoryW(L"C:\\dl", nullptr);
    Setupdatepath(kFolder);
    body = webfetchtest::Pattern(kBytes, 42);
    nginx.PutFile("files/big.bin", body);
    url = plat::Utf8ToWideLossy(nginx.HttpsUrl("/files/big.bin"));
  }
  ~World() {
    if (agentutil != nullptr) FreeLibrary(agentutil);
  }
};

World& TheWorld() {
  static World world;  // for the run; its folders and nginx go when the process ends
  return world;
}

void Check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void BM_WebfetchFresh(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    CleanDownTemp();
    state.ResumeTiming();
    Check(VZDownloadFileEx(w.url.c_str(), L"C:\\dl\\big.bin", 0, nullptr, 0, nullptr, nullptr) == 101, state,
          "download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_CurlFresh(benchmark::State& state) {
  World& w = TheWorld();
  const std::string out = Host(L"C:\\dl\\curl.bin");
  const std::string command = "curl -s --fail --cacert '" + w.nginx.caFile() + "' -o '" + out + "' '" +
                              w.nginx.HttpsUrl("/files/big.bin") + "'";
  for (auto _ : state) Check(std::system(command.c_str()) == 0, state, "curl failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// A download cut at half, as the resume file and the kept file would hold it.
void CutAtHalf(World& w) {
  CleanDownTemp();
  const uint32_t half = kBytes / 2;
  webfetch::ResumeRecord r;
  r.fileName = L"big.bin";
  r.tempName = L"dntmp05050505.dat";
  r.downloaded = half;
  r.contentLength = kBytes;
  r.state = 2;
  plat::testing::WriteHostFile(Host(kFolder) + "/dntmp05050505.dat", w.body.substr(0, half));
  webfetch::RewriteResumeFile({r});
  HANDLE temp = CreateFileW((std::wstring(kFolder) + r.tempName).c_str(), FILE_GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  webfetch::UpdateRecordInPlace(temp, r, 0);
  CloseHandle(temp);
}

void BM_WebfetchResumeAtHalf(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    CutAtHalf(w);
    w.nginx.ClearLog();
    state.ResumeTiming();
    Check(VZDownloadFileEx(w.url.c_str(), L"C:\\dl\\big.bin", 0, nullptr, 0, nullptr, nullptr) == 101, state,
          "resume failed");
  }
  // What nginx sent for the ranges: the rest and the two checks of 100 bytes.
  uint64_t ranged = 0;
  for (const auto& line : w.nginx.Log()) {
    const size_t sent = line.find("sent=");
    if (line.find("range=[bytes=") != std::string::npos && sent != std::string::npos) {
      ranged += std::strtoull(line.c_str() + sent + 5, nullptr, 10);
    }
  }
  state.counters["ranged_bytes_sent"] = static_cast<double>(ranged);
  state.counters["rest_plus_200"] = static_cast<double>(kBytes / 2 + 200);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A fresh download and a resume at half in turn, their order swapped each pair, so that the ratio of
// each pair is taken under the same machine load; the medians of the pairs are the figures.
void BM_ResumeAgainstFreshPairs(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<double> fresh, resumed, ratio, freshCpu, resumedCpu;
  auto timed = [&](bool resume, std::vector<double>& wall, std::vector<double>& cpu) {
    if (resume) {
      CutAtHalf(w);
    } else {
      CleanDownTemp();
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const DWORD rc = VZDownloadFileEx(w.url.c_str(), L"C:\\dl\\big.bin", 0, nullptr, 0, nullptr, nullptr);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back((CpuSeconds() - cpu0) * 1000);
    Check(rc == 101, state, resume ? "resume failed" : "download failed");
  };
  for (auto _ : state) {
    const bool resumeFirst = ratio.size() % 2 == 1;
    timed(resumeFirst, resumeFirst ? resumed : fresh, resumeFirst ? resumedCpu : freshCpu);
    timed(!resumeFirst, resumeFirst ? fresh : resumed, resumeFirst ? freshCpu : resumedCpu);
    ratio.push_back(resumed.back() / fresh.back());
    state.SetIterationTime((fresh.back() + resumed.back()) / 1000);
  }
  state.counters["fresh_ms"] = Median(fresh);
  state.counters["resume_ms"] = Median(resumed);
  state.counters["fresh_cpu_ms"] = Median(freshCpu);
  state.counters["resume_cpu_ms"] = Median(resumedCpu);
  state.counters["ratio"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}

BENCHMARK(BM_CurlFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WebfetchFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WebfetchResumeAtHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResumeAgainstFreshPairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
