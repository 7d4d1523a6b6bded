// Stands in for agentutil in the tests of the string key: the one export the key lookup asks for.
#include <cwchar>

#include "platform/wintypes.h"

extern "C" __attribute__((visibility("default"))) bool GetClientAgentConfigDir(wchar_t* buffer, DWORD size) {
  static const wchar_t kFolder[] = L"C:\\Program Files\\Agent\\config\\";
  if (buffer == nullptr || size < sizeof(kFolder) / sizeof(wchar_t)) return false;
  std::wcscpy(buffer, kFolder);
  return true;
}
