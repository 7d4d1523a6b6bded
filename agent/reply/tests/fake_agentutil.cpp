// Stands in for agentutil in the tests of agentreply's helpers: the installation folder, which
// holds a blank as the real one under Program Files does.
#include <cwchar>

#include "platform/wintypes.h"

extern "C" __attribute__((visibility("default"))) bool GetClientAgentRootDir(wchar_t* buffer, DWORD size) {
  static const wchar_t kFolder[] = L"C:\\Program Files\\Agent Folder\\";
  if (buffer == nullptr || size < sizeof(kFolder) / sizeof(wchar_t)) return false;
  std::wcscpy(buffer, kFolder);
  return true;
}
