// A stand-in for agentengine.dll in the service's tests: records its calls in
// "$AGENT_SYSROOT/engine-calls.txt" ("startup <address> <port> <mode>", "cleanup <notify flag>"),
// one a line, and refuses to start when "$AGENT_SYSROOT/engine-refuse" exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/wintypes.h"

namespace {

std::string RootFile(const char* name) {
  const char* root = getenv("AGENT_SYSROOT");
  return root != nullptr ? std::string(root) + "/" + name : std::string();
}

void Note(const std::string& line) {
  FILE* file = fopen(RootFile("engine-calls.txt").c_str(), "a");
  if (file == nullptr) return;
  fprintf(file, "%s\n", line.c_str());
  fclose(file);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ClientAgentCoreStartUp(const WCHAR*, const WCHAR*,
                                                                              const WCHAR* server, const char* serverIp,
                                                                              WORD serverPort, WORD, WORD, WORD, DWORD,
                                                                              DWORD, DWORD, DWORD, DWORD, BYTE,
                                                                              DWORD connectionMode) {
  if (server == nullptr || serverIp == nullptr) return false;
  Note("startup " + std::string(serverIp) + " " + std::to_string(serverPort) + " " + std::to_string(connectionMode));
  return access(RootFile("engine-refuse").c_str(), F_OK) != 0;
}

extern "C" __attribute__((visibility("default"))) bool ClientAgentCoreCleanUp(const WCHAR* certFile,
                                                                              const WCHAR* keyFile, const WCHAR* server,
                                                                              const char* serverIp, WORD, DWORD, DWORD,
                                                                              DWORD, DWORD, BYTE notifyOffline) {
  if (certFile == nullptr || keyFile == nullptr || server == nullptr || serverIp == nullptr) return false;
  Note("cleanup " + std::to_string(notifyOffline));
  return true;
}
