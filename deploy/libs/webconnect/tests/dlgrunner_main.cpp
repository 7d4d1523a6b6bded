// A program of the test's machine that shows webconnect's proxy settings dialog: loads the library
// named by its argument (a Windows path), calls ShowInetSettingsDlg and prints "result=<0|1>" and
// the record it got in hexadecimal.
#include <cstdio>
#include <string>

#include "deploy/libs/webconnect/webconnect.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::wstring path = plat::Utf8ToWideLossy(argv[1]);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return 3;
  auto show = reinterpret_cast<decltype(&ShowInetSettingsDlg)>(GetProcAddress(module, "ShowInetSettingsDlg"));
  if (show == nullptr) return 4;
  InetConfigRecord record{};
  for (auto& b : record.bytes) b = 0xAB;
  const BOOL result = show(&record);
  std::printf("\nresult=%d\nrecord=", result);
  for (BYTE b : record.bytes) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
  FreeLibrary(module);
  return 0;
}
