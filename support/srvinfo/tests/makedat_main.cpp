// A program that creates the default record file beside itself through the library, for the test
// of CreateDefaultSrvInfoDatFile (whose file goes beside the calling program). Exit code 0: created
// and the caller's record unchanged; 1: refused; 2: the caller's record was altered.
#include <cstring>
#include <cwchar>

#include "support/srvinfo/srvinfo.h"

int main() {
  CONSOLE_RECORD record{};
  record.multiServer = 1;
  record.major = 7;
  record.minor = 60;
  std::wcscpy(record.subKey, L"hubsvc760.exe");
  std::memcpy(record.multiServerData, "0123456789ABCDEF", 16);
  record.migrationPeriod = 12;
  const CONSOLE_RECORD given = record;
  int error = -1;
  if (!CreateDefaultSrvInfoDatFile(&record, &error) || error != 0) return 1;
  return std::memcmp(&given, &record, sizeof(record)) == 0 ? 0 : 2;
}
