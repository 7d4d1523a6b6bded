// Reading one value: the cost every settings lookup of the agent pays.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"

namespace {

// The member root is built before the constructor's body runs, so the keys and values written
// there land in the temporary root. Twenty numbers surround the one string, so lookups search a
// key with several values.
class BenchRoot {
 public:
  BenchRoot() {
    plat::RegKey key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Agent\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    key.out(), nullptr);
    const std::wstring path = L"C:\\Program Files\\Vendor\\Agent\\";
    for (int i = 0; i < 20; ++i) {
      DWORD v = static_cast<DWORD>(i);
      RegSetValueExW(key.get(), (L"Value" + std::to_wstring(i)).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    }
    // The size is in bytes and includes the terminator: 30 characters of path make 31 units.
    RegSetValueExW(key.get(), L"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
  }

 private:
  plat::testing::TempSysroot root_;
};

// Built on the first call and then shared, so setup is done once and stays outside the timed
// loops, whichever benchmark runs first.
BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

// The key is opened once before the loop, so the figure is the cost of the query alone.
void BM_QueryValueOnOpenKey(benchmark::State& state) {
  Root();
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Agent\\Settings", 0, KEY_READ, &key);
  WCHAR buffer[MAX_PATH];
  for (auto _ : state) {
    // The query overwrites the size with the length it returned, so each pass must offer the full
    // buffer again.
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key, L"InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != 0) {
      state.SkipWithError("query failed");
    }
  }
  RegCloseKey(key);
}
BENCHMARK(BM_QueryValueOnOpenKey);

// Opens and closes within every pass; the difference from the benchmark above is the price of the
// handle and the path lookup.
void BM_OpenQueryClose(benchmark::State& state) {
  Root();
  WCHAR buffer[MAX_PATH];
  for (auto _ : state) {
    HKEY key = nullptr;
    DWORD size = sizeof(buffer);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Agent\\Settings", 0, KEY_READ, &key) != 0 ||
        RegQueryValueExW(key, L"InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != 0) {
      state.SkipWithError("read failed");
    }
    RegCloseKey(key);
  }
}
BENCHMARK(BM_OpenQueryClose);

// One call that takes the path and does the type check itself, so there is no handle to manage in
// the loop.
void BM_GetValue(benchmark::State& state) {
  Root();
  DWORD value = 0;
  for (auto _ : state) {
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Agent\\Settings", L"Value7", RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != 0) {
      state.SkipWithError("read failed");
    }
  }
}
BENCHMARK(BM_GetValue);

}  // namespace

BENCHMARK_MAIN();
