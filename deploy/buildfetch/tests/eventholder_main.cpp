// Holds a named event for a test in another process: creates it, says "ready" on its standard
// output and keeps it until its standard input closes.
#include <cstdio>
#include <string>

#include "platform/kernel/sync.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string narrow(argv[1]);
  const std::wstring name(narrow.begin(), narrow.end());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (event == nullptr) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
