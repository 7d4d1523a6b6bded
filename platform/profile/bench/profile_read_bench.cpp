// Reading one key of a 200-key settings file, as the agent does on every settings call (nothing is
// cached: each read opens, reads and parses the file).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/textconv.h"
#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"

namespace {

constexpr const wchar_t* kPath = L"C:\\Program Files\\Maker\\Agent\\config\\ovraconf.ini";

std::wstring TwoHundredKeys() {
  std::wstring s = L"; agent settings\r\n";
  for (int section = 0; section < 4; ++section) {
    s += L"[SECTION_" + std::to_wstring(section) + L"]\r\n";
    for (int i = 0; i < 50; ++i) {
      s += L"setting_" + std::to_wstring(section) + L"_" + std::to_wstring(i) + L"=value " + std::to_wstring(i) +
           L" of a typical length\r\n";
    }
  }
  return s;
}

void ReadOneKey(benchmark::State& state, bool utf16) {
  plat::testing::TempSysroot root;
  std::string bytes;
  if (utf16) {
    plat::WideToUtf16le(TwoHundredKeys(), bytes);
    bytes.insert(0, "\xFF\xFE");
  } else {
    plat::WideToUtf8(TwoHundredKeys(), bytes);
  }
  plat::testing::WriteHostFile(root.Host("c/Program Files/Maker/Agent/config/ovraconf.ini"), bytes);
  WCHAR buf[260];
  for (auto _ : state) {
    // The last key of the file: the whole file is scanned.
    const DWORD n = GetPrivateProfileStringW(L"section_3", L"SETTING_3_49", L"", buf, 260, kPath);
    if (n == 0) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(buf);
  }
}

void BM_ReadKeyAnsi(benchmark::State& state) { ReadOneKey(state, false); }
void BM_ReadKeyUtf16(benchmark::State& state) { ReadOneKey(state, true); }
BENCHMARK(BM_ReadKeyAnsi)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadKeyUtf16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
