// Removes an older agent as the build fetcher does, from the agent folder it was placed in (so that
// the agent's modules beside it find the installation): "<mode> [<uninstaller wait in ms>]".
// Exits 0 when the removal succeeded, 1 when it failed, 2 on a bad command line.
#include <cstdlib>
#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/prodfolder.h"
#include "setup/installer/setuphelp.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  WCHAR folder[MAX_PATH] = {};
  if (!setup::GetModulePath(folder, MAX_PATH - 1)) return 2;
  std::wstring programFolder = folder;
  if (programFolder.back() != L'\\') programFolder += L'\\';
  buildfetch::InitLog(programFolder.c_str());
  buildfetch::SetLogLevel(buildfetch::kLogError | buildfetch::kLogInfo | buildfetch::kLogWarn, 0);
  if (argc == 3) buildfetch::SetUninstallerWaitMs(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  return buildfetch::UninstallOldClientIfExits(std::atoi(argv[1])) ? 0 : 1;
}
