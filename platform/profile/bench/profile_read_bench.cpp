// Reading one key of a settings file, as the agent does on every settings call (nothing is cached:
// each read opens, reads and searches the file), next to its anchor in the same run: the same host
// file opened, read whole and searched for the key's line with plain C calls. Sizes of 200, 2,000
// and 20,000 keys show how the time grows; "ratio" is ours over the anchor's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/textconv.h"
#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"

namespace {

constexpr const wchar_t* kPath = L"C:\\Program Files\\Maker\\Agent\\config\\ovraconf.ini";

std::wstring Keys(int keys) {
  std::wstring s = L"; agent settings\r\n";
  for (int section = 0; section < 4; ++section) {
    s += L"[SECTION_" + std::to_wstring(section) + L"]\r\n";
    for (int i = 0; i < keys / 4; ++i) {
      s += L"setting_" + std::to_wstring(section) + L"_" + std::to_wstring(i) + L"=value " + std::to_wstring(i) +
           L" of a typical length\r\n";
    }
  }
  return s;
}

// The anchor: read the file whole and find the key's line, ignoring case.
bool ReadAndSearch(const std::string& host, const std::string& needle, std::string& value) {
  const int fd = open(host.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string bytes;
  char block[65536];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) bytes.append(block, static_cast<size_t>(n));
  close(fd);
  const char* hit = strcasestr(bytes.c_str(), needle.c_str());
  if (hit == nullptr) return false;
  const char* start = hit + needle.size();
  value.assign(start, strcspn(start, "\r\n"));
  return true;
}

void ReadOneKey(benchmark::State& state, bool utf16) {
  const int keys = static_cast<int>(state.range(0));
  plat::testing::TempSysroot root;
  std::string bytes;
  if (utf16) {
    plat::WideToUtf16le(Keys(keys), bytes);
    bytes.insert(0, "\xFF\xFE");
  } else {
    plat::WideToUtf8(Keys(keys), bytes);
  }
  const std::string host = root.Host("c/Program Files/Maker/Agent/config/ovraconf.ini");
  plat::testing::WriteHostFile(host, bytes);
  // The last key of the file: the whole file is scanned by both.
  const std::wstring key = L"SETTING_3_" + std::to_wstring(keys / 4 - 1);
  const std::string needle = "\nsetting_3_" + std::to_string(keys / 4 - 1) + "=";
  WCHAR buf[260];
  std::string value;
  double own = 0, anchor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const DWORD n = GetPrivateProfileStringW(L"section_3", key.c_str(), L"", buf, 260, kPath);
    const auto t1 = std::chrono::steady_clock::now();
    if (n == 0) state.SkipWithError("key not found");
    if (!utf16 && !ReadAndSearch(host, needle, value)) state.SkipWithError("anchor: key not found");
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(buf);
    own += std::chrono::duration<double, std::micro>(t1 - t0).count();
    anchor += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["own_us"] = own / n;
  if (!utf16) {
    state.counters["anchor_us"] = anchor / n;
    state.counters["ratio"] = own / anchor;
  }
}

void BM_ReadKeyAnsi(benchmark::State& state) { ReadOneKey(state, false); }
void BM_ReadKeyUtf16(benchmark::State& state) { ReadOneKey(state, true); }
BENCHMARK(BM_ReadKeyAnsi)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadKeyUtf16)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
