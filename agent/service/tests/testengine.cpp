// A stand-in for agentengine.dll in the service's tests: records its calls in
// "$AGENT_SYSROOT/engine-calls.txt" ("startup <address> <port> <mode>", "cleanup <notify flag>"),
// one a line, and refuses to start when "$AGENT_SYSROOT/engine-refuse" exists. When
// "$AGENT_SYSROOT/engine-probe" exists, start-up also writes into it what the process's memory
// settings give a core: "arenas <malloc arenas after eight threads allocated at once>" and
// "gnutls-implicit-init <GNUTLS_NO_IMPLICIT_INIT or ->", a line each.
#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The arenas malloc has made: each is one <heap> of malloc_info's report.
int CountArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) return -1;
  malloc_info(0, stream);
  fclose(stream);
  int arenas = 0;
  for (const char* at = text; (at = strstr(at, "<heap nr=")) != nullptr; at++) arenas++;
  free(text);
  return arenas;
}

void Probe() {
  const std::string path = RootFile("engine-probe");
  if (access(path.c_str(), F_OK) != 0) return;
  // A thread takes an arena at its first allocation; a new one while none is free and the limit allows.
  constexpr int kThreads = 8;
  std::barrier together(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&together] {
      together.arrive_and_wait();
      void* block = malloc(1000);
      together.arrive_and_wait();  // every thread holds its block, so none gives its arena back
      free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  const char* gnutls = getenv("GNUTLS_NO_IMPLICIT_INIT");
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return;
  fprintf(file, "arenas %d\ngnutls-implicit-init %s\n", CountArenas(), gnutls != nullptr ? gnutls : "-");
  fclose(file);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ClientAgentCoreStartUp(const WCHAR*, const WCHAR*,
                                                                              const WCHAR* server, const char* serverIp,
                                                                              WORD serverPort, WORD, WORD, WORD, DWORD,
                                                                              DWORD, DWORD, DWORD, DWORD, BYTE,
                                                                              DWORD connectionMode) {
  if (server == nullptr || serverIp == nullptr) return false;
  Probe();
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
