// One registration and one heartbeat exchange of the installed library against the loopback peer,
// on the connection the client object keeps between its exchanges. Reported: the median of single
// exchanges, and the median of the peer's own handling time (request read until answer written).
// The heartbeat runs in turns with its anchors, a bare libcurl POST of the same body to the same
// peer on a new TLS connection each time ("ratio": the medians' ratio, ours over libcurl's), and on
// a connection libcurl keeps ("ratio_kept").
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "comm/serverlink/tests/agent_install.h"
#include "platform/base/module.h"
#include "platform/testing/benchmain.h"
#include "platform/testing/testkit.h"

namespace {

struct Setup {
  Setup() {
    std::string error;
    if (!peer.Start(&error)) {
      std::fprintf(stderr, "setup failed: %s\n", error.c_str());
      std::abort();
    }
    // Installed with settings that trust the peer's CA.
    agentkit::AgentInstall install = sltest::ServerLinkInstall();
    install.advancedSettings = sltest::AdvancedSettings(sltest::PeerCaSetting(peer));
    const agentkit::InstalledAgent agent = agentkit::InstallAgent(install);  // a failure ends the run with its reason
    HMODULE module = LoadLibraryW((agent.folder + L"serverlink.dll").c_str());
    auto create = reinterpret_cast<BOOL (*)(IClientComm**)>(GetProcAddress(module, "CreateCSClientObject"));
    const CS_CONNECTION_OBJECT init = sltest::ConnectionObjectFor(peer);
    if (create == nullptr || !create(&client) || !client->InitCSClient(&init)) std::abort();
  }
  plat::testing::TempSysroot root;
  mgmtpeer::ManagementPeer peer;
  IClientComm* client = nullptr;
};

// Made on first use; the client lives to the end of the process, as the agent's does, but main
// stops the peer and removes the machine's files once every benchmark has run.
Setup* g_setup = nullptr;

Setup& TheSetup() {
  if (g_setup == nullptr) g_setup = new Setup;
  return *g_setup;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One POST with libcurl, the answer read whole; false when it failed. On a new connection, or with
// `kept`, on the connection that handle keeps.
bool CurlPost(const mgmtpeer::ManagementPeer& peer, const std::string& body, CURL* kept = nullptr) {
  CURL* curl = kept != nullptr ? kept : curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url =
      "https://localhost:" + std::to_string(peer.port()) + peer.ServicePath(peer.config().clientService);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, peer.caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, kept != nullptr ? 0L : 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(curl);
  return ok;
}

template <class Exchange>
void Run(benchmark::State& state, Exchange exchange, const char* anchorBody = nullptr) {
  Setup& s = TheSetup();
  s.peer.ClearRequests();
  std::vector<double> ms, curlMs, keptMs;
  CURL* keptCurl = curl_easy_init();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CCSRespParser* response = nullptr;
    if (!exchange(s.client, &response)) state.SkipWithError("exchange failed");
    s.client->FreeRespObject(response);
    const auto done = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
    if (anchorBody != nullptr) {
      if (!CurlPost(s.peer, anchorBody)) state.SkipWithError("anchor failed");
      const auto anchored = std::chrono::steady_clock::now();
      curlMs.push_back(std::chrono::duration<double, std::milli>(anchored - done).count());
      if (!CurlPost(s.peer, anchorBody, keptCurl)) state.SkipWithError("kept anchor failed");
      keptMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - anchored).count());
    }
  }
  curl_easy_cleanup(keptCurl);
  std::vector<double> peerUs;
  for (const auto& r : s.peer.Requests()) {
    if (r.handlingMicros >= 0) peerUs.push_back(static_cast<double>(r.handlingMicros));
  }
  state.counters["median_ms"] = Median(ms);
  state.counters["peer_median_us"] = Median(peerUs);
  if (anchorBody != nullptr) {
    state.counters["curl_median_ms"] = Median(curlMs);
    state.counters["ratio"] = Median(ms) / Median(curlMs);
    state.counters["curl_kept_median_ms"] = Median(keptMs);
    state.counters["ratio_kept"] = Median(ms) / Median(keptMs);
  }
}

void BM_Registration(benchmark::State& state) {
  Run(state, [](IClientComm* client, CCSRespParser** out) {
    std::string resp = R"([{"computerName": "DESKTOP01", "os": 50049, "agentVersion": "10.6.2.1"}])";
    return client->Register(resp, out);
  });
}

constexpr const char* kHeartbeat = R"({"hb": {"status": 3, "avStatus": 1, "time": 1700000000}})";

void BM_Heartbeat(benchmark::State& state) {
  Run(
      state,
      [](IClientComm* client, CCSRespParser** out) {
        const CS_CLIENT_DATA data{2, 1, kHeartbeat};
        return client->SetClientData(&data, 118, out, true);
      },
      kHeartbeat);
}

BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  return plat::testing::RunBenchmarksThenCleanUp(argc, argv, [] { delete g_setup; });
}
