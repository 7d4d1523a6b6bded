// A 200 MB product build over loopback HTTPS from nginx, fetched and verified by DownloadVZBuild2
// (build list, build, length, MD5 and the maker's signature) beside the same work done by the
// host's tools in the same run: `curl -o`, `md5sum` and `openssl cms -verify`; then the resume of a
// build cut at half beside `curl -C -`.
//
// Without arguments (or with Google Benchmark's) it runs the benchmarks. For timing whole processes
// from outside, `serve DIR` lays the machine and nginx out in DIR, prints the reference command line
// and serves until its standard input closes; `fetch DIR` then makes one fresh DownloadVZBuild2 of
// that machine and exits 0 when the build was verified.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "deploy/buildfetch/download.h"
#include "deploy/libs/webfetch/tests/test_servers.h"
#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"
#include "tools/testpki/testpki.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBytes = 200u << 20;
constexpr const char* kBuild = "setup.exe";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The machine, its agent with webfetch.dll, the maker's root trusted, nginx serving the signed build
// and its list; `scratch` holds the build's content and signature block apart for openssl.
struct World {
  webfetchtest::Nginx nginx;
  agentkit::InstalledAgent agent;
  testpki::CodeSigner maker = testpki::NewCodeSigner(testpki::MakerName());
  std::string scratch;
  std::wstring url;
  size_t signedBytes = 0;
  HMODULE agentutil = nullptr;

  explicit World(const std::string& scratchFolder) : scratch(scratchFolder) {
    std::string error;
    if (!nginx.Start(&error)) throw std::runtime_error(error);
    agentkit::AgentInstall install{.modules = {"webfetch.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll",
                                               "registry.dll", "agentres.dll"}};
    install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                               plat::WideToUtf8Lossy(plat::HostToWindowsPath(nginx.caFile())) + "\r\n";
    agent = agentkit::InstallAgent(install);
    // Kept loaded for the run, as the agent's service keeps it: the routines' loads share it.
    agentutil = LoadLibraryW((agent.folder + L"agentutil.dll").c_str());
    if (agentutil == nullptr) throw std::runtime_error("cannot load agentutil.dll");
    if (!testpki::AddToStore(L"ROOT", maker.root.get())) throw std::runtime_error("cannot trust the maker");
    // A program padded to size, then signed: content and block kept apart for the reference.
    std::string content =
        "\x7f"
        "ELF\x02\x01\x01 setup program of the product build ";
    content += webfetchtest::Pattern(kBytes - content.size(), 42);
    const std::string block = testpki::SignatureBlock(content, maker.cert.get(), maker.key.get());
    plat::testing::WriteHostFile(scratch + "/content.bin", content);
    plat::testing::WriteHostFile(scratch + "/block.der", block);
    plat::testing::WriteHostFile(scratch + "/root.pem", testpki::CertPem(maker.root.get()));
    const std::string served = nginx.FilePath(std::string("files/") + kBuild);
    nginx.PutFile(std::string("files/") + kBuild, content);
    if (!testpki::AppendSignatureBlock(served, block)) throw std::runtime_error("cannot sign the build");
    signedBytes = fs::file_size(served);
    // The list's digest from the host's md5sum of the served file.
    const std::string sum = scratch + "/sum.txt";
    if (std::system(("md5sum " + Quote(served) + " > " + Quote(sum)).c_str()) != 0) {
      throw std::runtime_error("md5sum failed");
    }
    const std::string digest = plat::testing::ReadHostFile(sum).substr(0, 32);
    nginx.PutFile("files/ovradef.ini", "[VZAV64]\r\nfilename=" + std::string(kBuild) + "\r\nfilelength=" +
                                           std::to_string(signedBytes) + "\r\nchecksum=" + digest + "\r\n");
    url = plat::Utf8ToWideLossy(nginx.HttpsUrl("/files/"));
  }

  ~World() {
    if (agentutil != nullptr) FreeLibrary(agentutil);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // curl to a file, its MD5, the CMS signature over the content.
  std::string Reference(const std::string& out) const {
    return "curl -s --fail --cacert " + Quote(nginx.caFile()) + " -o " + Quote(out) + " " +
           Quote(nginx.HttpsUrl(std::string("/files/") + kBuild)) + " && md5sum " + Quote(out) +
           " >/dev/null && openssl cms -verify -binary -inform DER -in " + Quote(scratch + "/block.der") +
           " -content " + Quote(scratch + "/content.bin") + " -CAfile " + Quote(scratch + "/root.pem") +
           " -purpose any -out /dev/null 2>/dev/null";
  }

  // Removes the fetched build and webfetch's kept files: the next fetch starts from nothing.
  void Forget() const {
    std::error_code ec;
    fs::remove_all(agent.Host("build"), ec);
    fs::remove_all(agent.Host("temp/download"), ec);
  }

  bool Fetch() const {
    WCHAR name[MAX_PATH] = {};
    DWORD result = 0;
    const bool ok = buildfetch::DownloadVZBuild2In(agent.folder.c_str(), url.c_str(), url.c_str(), name, 0, &result,
                                                   nullptr, false);
    if (!ok) std::fprintf(stderr, "DownloadVZBuild2 failed: %lu\n", static_cast<unsigned long>(result));
    return ok;
  }
};

struct BenchWorld {
  webfetchtest::TempFolder scratch;
  plat::testing::TempSysroot root;
  World world{scratch.path()};
};

BenchWorld& TheWorld() {
  static BenchWorld world;  // for the run; its folders and nginx go when the process ends
  return world;
}

// False (the benchmark marked failed) when a step did not succeed: the loop then ends.
bool Check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

void BM_CurlMd5sumOpensslCms(benchmark::State& state) {
  const World& w = TheWorld().world;
  const std::string command = w.Reference(w.scratch + "/curl.exe");
  for (auto _ : state) {
    if (!Check(std::system(command.c_str()) == 0, state, "reference failed")) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.signedBytes));
}

void BM_DownloadVZBuild2Verified(benchmark::State& state) {
  const World& w = TheWorld().world;
  for (auto _ : state) {
    state.PauseTiming();
    w.Forget();
    state.ResumeTiming();
    if (!Check(w.Fetch(), state, "DownloadVZBuild2 failed")) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.signedBytes));
}

// curl resuming a file cut at half.
void BM_CurlResumeAtHalf(benchmark::State& state) {
  const World& w = TheWorld().world;
  const std::string out = w.scratch + "/curl.exe";
  const std::string command = "curl -s --fail -C - --cacert " + Quote(w.nginx.caFile()) + " -o " + Quote(out) + " " +
                              Quote(w.nginx.HttpsUrl(std::string("/files/") + kBuild));
  for (auto _ : state) {
    state.PauseTiming();
    const bool whole = std::system(w.Reference(out).c_str()) == 0;
    fs::resize_file(out, w.signedBytes / 2);
    state.ResumeTiming();
    if (!Check(whole && std::system(command.c_str()) == 0, state, "curl resume failed")) break;
  }
}

// Cuts the build webfetch kept from the last fetch back to its first half, in its kept file and its
// record: the state a connection cut at half leaves.
bool CutAtHalf(const World& w) {
  Setupdatepath((w.agent.folder + L"temp\\download").c_str());
  webfetch::RecordList list;
  int error = 0;
  if (!webfetch::ReadRecordList(list, &error)) return false;
  int index = 0;
  for (webfetch::ResumeRecord& r : list) {
    if (r.fileName == plat::Utf8ToWideLossy(kBuild) && r.contentLength == w.signedBytes) {
      const uint32_t half = static_cast<uint32_t>(w.signedBytes / 2);
      std::wstring temp;
      if (!webfetch::FolderFile(r.tempName, temp)) return false;
      std::string host;
      if (!plat::MapPath(temp, host)) return false;
      fs::resize_file(host, half);
      r.downloaded = half;
      r.state = 2;
      if (!webfetch::RewriteResumeFile(list)) return false;
      HANDLE file = CreateFileW(temp.c_str(), FILE_GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      const bool updated = webfetch::UpdateRecordInPlace(file, r, index);
      CloseHandle(file);
      return updated;
    }
    ++index;
  }
  return false;
}

// DownloadVZBuild2 after a run cut at half: webfetch asks nginx for the rest only.
void BM_DownloadVZBuild2ResumeAtHalf(benchmark::State& state) {
  World& w = TheWorld().world;
  for (auto _ : state) {
    state.PauseTiming();
    w.Forget();
    const bool fetched = w.Fetch();
    std::error_code ec;
    fs::remove_all(w.agent.Host("build"), ec);
    const bool cut = fetched && CutAtHalf(w);
    w.nginx.ClearLog();
    state.ResumeTiming();
    if (!Check(fetched && cut && w.Fetch(), state, "resume failed")) break;
  }
  uint64_t sent = 0;
  for (const auto& line : w.nginx.Log()) {
    const size_t at = line.find("sent=");
    if (line.find(std::string("/files/") + kBuild) != std::string::npos && at != std::string::npos) {
      sent += std::strtoull(line.c_str() + at + 5, nullptr, 10);
    }
  }
  state.counters["build_bytes_sent"] = static_cast<double>(sent);
  state.counters["rest"] = static_cast<double>(w.signedBytes - w.signedBytes / 2);
}

BENCHMARK(BM_CurlMd5sumOpensslCms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadVZBuild2Verified)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlResumeAtHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadVZBuild2ResumeAtHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int Serve(const std::string& dir) {
  fs::create_directories(dir + "/root/c");
  fs::create_directories(dir + "/scratch");
  setenv("AGENT_SYSROOT", (dir + "/root").c_str(), 1);
  World world(dir + "/scratch");
  plat::testing::WriteHostFile(dir + "/url.txt", world.nginx.HttpsUrl("/files/"));
  std::cout << "reference: " << world.Reference(dir + "/scratch/curl.exe") << std::endl;
  std::cout << "ready" << std::endl;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}

int FetchOnce(const std::string& dir) {
  setenv("AGENT_SYSROOT", (dir + "/root").c_str(), 1);
  const std::string agentHost = dir + "/root/c/Program Files/Vuzori/Agent";
  std::error_code ec;
  fs::remove_all(agentHost + "/build", ec);
  fs::remove_all(agentHost + "/temp/download", ec);
  const std::string list = plat::testing::ReadHostFile(dir + "/url.txt");
  const std::wstring url = plat::Utf8ToWideLossy(list);
  const HMODULE agentutil = LoadLibraryW((std::wstring(agentkit::kAgentFolder) + L"agentutil.dll").c_str());
  WCHAR name[MAX_PATH] = {};
  DWORD result = 0;
  const bool ok = buildfetch::DownloadVZBuild2In(agentkit::kAgentFolder, url.c_str(), url.c_str(), name, 0, &result,
                                                 nullptr, false);
  if (!ok) std::fprintf(stderr, "DownloadVZBuild2 failed: %lu\n", static_cast<unsigned long>(result));
  if (agentutil != nullptr) FreeLibrary(agentutil);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "fetch") return FetchOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
