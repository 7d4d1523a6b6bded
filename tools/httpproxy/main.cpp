// httpproxy: the loopback tunnelling proxy as a program for the demo.
//   httpproxy [--port N] [--user NAME --password TEXT]
// Prints "port <n>" once it listens, runs until its standard input closes, then prints what went
// through ("tunnels <n> up <bytes> down <bytes>").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/httpproxy/connectproxy.h"

int main(int argc, char** argv) {
  std::string user, password;
  unsigned long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--user") == 0) {
      user = argv[i + 1];
    } else if (std::strcmp(argv[i], "--password") == 0) {
      password = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: httpproxy [--port N] [--user NAME --password TEXT]\n");
      return 2;
    }
  }
  if (port > 65535) return 2;
  httpproxy::ConnectProxy proxy;
  std::string error;
  if (!proxy.Start(user, password, &error, static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "httpproxy: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(proxy.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  proxy.Stop();
  std::printf("tunnels %zu up %llu down %llu\n", proxy.Tunnels(), static_cast<unsigned long long>(proxy.BytesUp()),
              static_cast<unsigned long long>(proxy.BytesDown()));
  return 0;
}
