// A program that asks the installed prepsetup.dll for the removal request, as the agent does: the
// tests copy it into the machine and sign it (or not), so that the library checks its signature.
// Its log goes to C:\caller.log. With the argument "failspawn" creating the first process fails,
// as a machine short of processes would. Exit code: 0 when the request answered true, 1 when false,
// 3 when the library could not be used.
#include <cerrno>
#include <cstring>

#include "platform/base/module.h"
#include "platform/process/hostproc.h"
#include "support/tracelog/tracelog.h"

namespace {

class FailFirstSpawn : public plat::HostProcessesWrapper {
 public:
  FailFirstSpawn() : HostProcessesWrapper(plat::DefaultHostProcesses()) {}
  int Spawn(const plat::SpawnRequest& r, pid_t* pid, int* pidfd) override {
    if (failed_++ == 0) return EAGAIN;
    return target_.Spawn(r, pid, pidfd);
  }

 private:
  int failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  FailFirstSpawn seam;
  if (argc > 1 && std::strcmp(argv[1], "failspawn") == 0) plat::SetHostProcesses(&seam);
  HMODULE library = LoadLibraryW(L"C:\\Program Files\\Vuzori\\Agent\\prepsetup.dll");
  HMODULE log = LoadLibraryW(L"C:\\Program Files\\Vuzori\\Agent\\tracelog.dll");
  if (library == nullptr || log == nullptr) return 3;
  using Options = BOOL (*)(const WCHAR*, const WCHAR*, DWORD, DWORD);
  auto options = reinterpret_cast<Options>(GetProcAddress(log, "SetEventLoggerOptions"));
  auto uninstall = reinterpret_cast<bool (*)()>(GetProcAddress(library, "PrepSetupUninstall"));
  if (options == nullptr || uninstall == nullptr || !options(L"C:\\caller.log", L"C:\\caller.bak", 15, 1 << 20)) {
    return 3;
  }
  const int result = uninstall() ? 0 : 1;
  plat::SetHostProcesses(nullptr);
  return result;
}
