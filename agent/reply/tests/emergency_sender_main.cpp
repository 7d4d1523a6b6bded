// Another process of the machine asking the stand-in product to report an emergency: appends a line
// to the product's spool and sets its named event. Usage: emergency_sender <spool path> <module id>
// <emergency id>; exit code 0 once the event is set.
#include <cstdio>
#include <string>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string path = argv[1];
  const std::wstring widePath(path.begin(), path.end());
  FILE* spool = _wfopen(widePath.c_str(), L"ab");
  if (spool == nullptr) return 3;
  std::fprintf(spool, "%s %s\n", argv[2], argv[3]);
  std::fclose(spool);
  const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\ScanLinkEmergency");
  if (event == nullptr) return 4;
  const bool set = SetEvent(event);
  CloseHandle(event);
  return set ? 0 : 5;
}
