// A 64 MiB file up and down in 16 MiB parts against the loopback peer (zip, MD5, cipher and one TLS
// exchange per part), and the same bytes moved by libcurl alone in the same run: four 16 MiB POSTs
// and four 16 MiB GETs over TLS. Rates are reported as bytes per second of the original file, for
// incompressible bytes (argument 0) and for log text (argument 1); the upload is timed in turns with
// libcurl's in the same benchmark, and their ratio printed. libcurl posts each part twice: as the
// same kind of form to the same route as the agent (a valid upload the peer takes apart, digests
// and keeps: "ratio"), and as a bare body to a route that only reads it ("ratio_bare").
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/serverlink/csclient.h"
#include "comm/serverlink/tempname.h"
#include "comm/serverlink/tests/peer_transport.h"
#include "platform/testing/benchmain.h"
#include "platform/testing/testkit.h"
#include "tools/mgmtpeer/transfers.h"

namespace {

constexpr size_t kFileBytes = size_t(64) << 20;
constexpr size_t kPartBytes = size_t(16) << 20;
constexpr const char kBoundary[] = "----benchmarkpartboundary";

std::string Noise(size_t size) {
  std::mt19937_64 generator(42);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = generator();
    std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// Text as the agent uploads it mostly (logs, reports): lines that repeat with changing numbers.
std::string LogText(size_t size) {
  std::string text;
  text.reserve(size + 200);
  std::mt19937 generator(7);
  auto next = [&generator](unsigned limit) { return static_cast<unsigned>(generator() % limit); };
  for (unsigned line = 0; text.size() < size; ++line) {
    char buffer[200];
    std::snprintf(buffer, sizeof buffer,
                  "17-12 21:%02u:%02u.%03u:%08X serverlink.dll  [INFO] request %u of %u done in %u ms\r\n",
                  line / 60 % 60, line % 60, next(1000), next(65536), line, next(100000), next(5000));
    text += buffer;
  }
  text.resize(size);
  return text;
}

struct Setup {
  Setup() {
    plat::testing::WriteHostFile(root.Host("c/work/temp/keep"), "");
    std::remove(root.Host("c/work/temp/keep").c_str());
    plat::testing::WriteHostFile(root.Host("c/work/file0.bin"), Noise(kFileBytes));
    plat::testing::WriteHostFile(root.Host("c/work/file1.bin"), LogText(kFileBytes));
    serverlink::SetTransferWorkFolderForTests(L"C:\\work\\temp");
    store.Attach(peer);
    peer.ServeContent("/bench/part", Noise(kPartBytes));
    std::string error;
    if (!peer.Start(&error)) {
      std::fprintf(stderr, "setup failed: %s\n", error.c_str());
      std::abort();
    }
    transport = std::make_unique<sltest::PeerTransport>(peer.caFile());
    plat::http::SetTransport(transport.get());
    CS_CONNECTION_OBJECT init{};
    std::strcpy(init.info.csUrl, "localhost");
    std::strcpy(init.info.csAppNm, peer.config().app.c_str());
    std::strcpy(init.info.csSrvGn, peer.config().generalService.c_str());
    init.info.csPrtNo = peer.port();
    if (!client.InitCSClient(&init)) std::abort();
  }
  ~Setup() { plat::http::SetTransport(nullptr); }
  plat::testing::TempSysroot root;
  mgmtpeer::ManagementPeer peer;
  mgmtpeer::TransferStore store;
  std::unique_ptr<sltest::PeerTransport> transport;
  CCSClient client;
};

// Made on first use and removed by main once every benchmark has run, with the simulated machine's
// files (128 MiB of sources) and the peer's folder: nothing is left behind in the temporary folder.
Setup* g_setup = nullptr;

Setup& TheSetup() {
  if (g_setup == nullptr) g_setup = new Setup;
  return *g_setup;
}

// Range 0: incompressible bytes; 1: log text.
const wchar_t* SourceFile(const benchmark::State& state) {
  return state.range(0) == 0 ? L"C:\\work\\file0.bin" : L"C:\\work\\file1.bin";
}

bool CurlExchange(Setup& s, const std::string& path, const std::string* body,
                  const char* type = "application/octet-stream");

// A valid upload of one part as a multipart form, as the agent's are made: the enciphered request
// naming the part and its MD5, then the part as the form's last field.
std::string PartForm(const std::string& guid, const std::string& bytes) {
  Json::Value request;
  request["action"] = "uploadDataClient";
  request["dataGUID"] = guid;
  request["md5Hash"] = mgmtpeer::Md5Hex(bytes);
  const std::string cipher = mgmtpeer::EncipherBase64(mgmtpeer::kDefaultTransferKey, mgmtpeer::CompactJson(request));
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"requestData\"\r\n\r\n" + cipher +
         "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + guid + "\"; filename=\"" + guid +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
}

// Each upload is followed by its anchors, libcurl posting the same number of bytes in 16 MiB parts;
// "ratio" is ours over libcurl's rate with the same forms (at least 0.5 is the aim), "ratio_bare"
// over its rate with bare bodies.
void BM_UploadInParts(benchmark::State& state) {
  Setup& s = TheSetup();
  const std::string part = Noise(kPartBytes);
  const std::string route = s.peer.ServicePath(s.peer.config().generalService);
  const std::string formType = "multipart/form-data; boundary=" + std::string(kBoundary);
  std::vector<std::string> forms;
  for (size_t i = 0; i < kFileBytes / kPartBytes; ++i)
    forms.push_back(PartForm("bench-part-" + std::to_string(i), part));
  double own = 0, anchor = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    FILE_PART_LIST* parts = nullptr;
    int errors[5];
    if (!s.client.UploadData(SourceFile(state), nullptr, &parts, errors)) {
      state.SkipWithError("upload failed");
      break;
    }
    s.client.FreeUploadResponse(parts);
    const auto t1 = std::chrono::steady_clock::now();
    for (const std::string& form : forms) {
      if (!CurlExchange(s, route, &form, formType.c_str())) state.SkipWithError("curl upload failed");
    }
    const auto t2 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kFileBytes / kPartBytes; ++i) {
      if (!CurlExchange(s, "/bench/upload", &part)) state.SkipWithError("curl upload failed");
    }
    const auto t3 = std::chrono::steady_clock::now();
    own += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
    bare += std::chrono::duration<double>(t3 - t2).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kFileBytes;
  state.counters["own_MBps"] = bytes / own / 1e6;
  state.counters["curl_MBps"] = bytes / anchor / 1e6;
  state.counters["curl_bare_MBps"] = bytes / bare / 1e6;
  state.counters["ratio"] = anchor / own;
  state.counters["ratio_bare"] = bare / own;
}

void BM_DownloadInParts(benchmark::State& state) {
  Setup& s = TheSetup();
  FILE_PART_LIST* parts = nullptr;
  int errors[5];
  if (!s.client.UploadData(SourceFile(state), nullptr, &parts, errors)) {
    state.SkipWithError("upload failed");
    return;
  }
  for (auto _ : state) {
    if (!s.client.DownloadData(parts, L"C:\\work\\back.bin", errors)) {
      state.SkipWithError("download failed");
      break;
    }
  }
  s.client.FreeUploadResponse(parts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One TLS exchange of libcurl with the peer (a new connection each, as the agent's are).
bool CurlExchange(Setup& s, const std::string& path, const std::string* body, const char* type) {
  CURL* curl = curl_easy_init();
  const std::string url = "https://localhost:" + std::to_string(s.peer.port()) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, s.peer.caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_slist* headers = nullptr;
  if (body != nullptr) {
    headers = curl_slist_append(headers, ("Content-Type: " + std::string(type)).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

void BM_CurlUpload(benchmark::State& state) {
  Setup& s = TheSetup();
  const std::string part = Noise(kPartBytes);
  for (auto _ : state) {
    for (size_t i = 0; i < kFileBytes / kPartBytes; ++i) {
      if (!CurlExchange(s, "/bench/upload", &part)) state.SkipWithError("curl upload failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_CurlDownload(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    for (size_t i = 0; i < kFileBytes / kPartBytes; ++i) {
      if (!CurlExchange(s, "/bench/part", nullptr)) state.SkipWithError("curl download failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_UploadInParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadInParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plat::testing::RunBenchmarksThenCleanUp(argc, argv, [] { delete g_setup; });
}
