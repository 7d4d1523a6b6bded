// A second process for the tests of the client database: writes `count` records from id `base` on
// and queues as many tasks under `task`, each in a connection of its own, as the agent's programs
// do. Runs in the simulated machine named by AGENT_SYSROOT, with the agentutil.dll given by its
// Windows path. Exit code 0 when every write succeeded.
#include <cstdlib>
#include <string>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "support/agentutil/clientdb/clientdb.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const DWORD base = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const DWORD count = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const DWORD task = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  std::wstring module;
  if (!plat::Utf8ToWide(argv[4], module)) return 2;
  HMODULE agentutil = LoadLibraryW(module.c_str());
  if (agentutil == nullptr) return 3;
  auto open = reinterpret_cast<decltype(&CLOpenDatabase)>(GetProcAddress(agentutil, "CLOpenDatabase"));
  auto close = reinterpret_cast<decltype(&CLCloseDatabase)>(GetProcAddress(agentutil, "CLCloseDatabase"));
  auto set = reinterpret_cast<decltype(&CLSetDataByType)>(GetProcAddress(agentutil, "CLSetDataByType"));
  auto add = reinterpret_cast<decltype(&CLAddPendingTask)>(GetProcAddress(agentutil, "CLAddPendingTask"));
  if (open == nullptr || close == nullptr || set == nullptr || add == nullptr) return 4;
  bool ok = true;
  for (DWORD id = base; id < base + count; ++id) {
    const std::string blob = "blob " + std::to_string(id);
    const std::string queued = std::to_string(id);
    void* db = nullptr;
    ok = open(&db) && set(db, id, CLIENTDB_TYPE_BINARY, static_cast<DWORD>(blob.size()), blob.data()) && ok;
    close(db);
    db = nullptr;
    ok = open(&db) && add(db, task, CLIENTDB_TYPE_BINARY, static_cast<DWORD>(queued.size()), queued.data()) && ok;
    close(db);
  }
  return ok ? 0 : 1;
}
