// mgmtpeer: the loopback management-server peer as a program of its own, for the demo and for tests
// that want it in another process. It prints where it listens and where its CA file is, then serves
// until it is interrupted or its standard input closes.
//
//   mgmtpeer [--address IP|host] [--port N] [--folder DIR] [--app NAME] [--plain] [--journal] [--inbox DIR]
// --address listens on one of this host's IPv4 addresses ("host": the first that is not the loopback,
// so that an agent's own address towards the server is a real adapter's); 127.0.0.1 by default.
// --journal prints a line for each request as it arrives; --inbox DIR queues the commands of each
// "*.json" file dropped there (a JSON array of "cmds" elements) for the next answer carrying commands.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/mgmtpeer/journal.h"
#include "tools/mgmtpeer/peer.h"
#include "tools/mgmtpeer/relayroutes.h"
#include "tools/mgmtpeer/transfers.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: mgmtpeer [--address IP|host] [--port N] [--folder DIR] [--app NAME] [--plain] [--journal] "
               "[--inbox DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  mgmtpeer::PeerConfig config;
  bool journal = false;
  std::string inbox;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--address" && hasValue) {
      const std::string value = argv[++i];
      config.address = value == "host" ? mgmtpeer::HostAddress() : value;
    } else if (arg == "--port" && hasValue) {
      config.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--folder" && hasValue) {
      config.folder = argv[++i];
    } else if (arg == "--app" && hasValue) {
      config.app = argv[++i];
    } else if (arg == "--journal") {
      journal = true;
    } else if (arg == "--inbox" && hasValue) {
      inbox = argv[++i];
    } else if (arg == "--plain") {
      config.tls = false;
    } else {
      return Usage();
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mgmtpeer::ManagementPeer peer(config);
  // Transfers in parts on the general service, and the relay's paths.
  mgmtpeer::TransferStore transfers;
  transfers.Attach(peer);
  mgmtpeer::RelayRoutes relay;
  relay.Attach(peer);
  if (journal || !inbox.empty()) mgmtpeer::AttachJournal(peer, stdout, inbox);
  std::string error;
  if (!peer.Start(&error)) {
    std::fprintf(stderr, "mgmtpeer: %s\n", error.c_str());
    return 1;
  }
  const auto& c = peer.config();
  std::printf("mgmtpeer listening on %s:%u%s%s\n", c.address.c_str(), peer.port(), c.tls ? " ca=" : " (plain HTTP)",
              peer.caFile().c_str());
  std::printf("services: general=%s client=%s report=%s response=%s policy=%s\n",
              peer.ServicePath(c.generalService).c_str(), peer.ServicePath(c.clientService).c_str(),
              peer.ServicePath(c.reportService).c_str(), peer.ServicePath(c.responseService).c_str(),
              peer.ServicePath(c.policyService).c_str());
  const auto& r = relay.config();
  std::printf("relay: context=%s register=%s unregister=%s setdata=%s getdata=%s getconfig=%s\n", r.context.c_str(),
              r.reg.c_str(), r.unreg.c_str(), r.setData.c_str(), r.getData.c_str(), r.getCfg.c_str());
  std::fflush(stdout);

  // Serve until a signal, or until standard input closes (the parent that started us went away).
  while (g_stop == 0) {
    char byte;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  peer.Stop();
  std::printf("mgmtpeer: %zu requests served\n", peer.RequestCount());
  return 0;
}
