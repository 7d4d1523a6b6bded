#include <malloc.h>
#include <stdlib.h>

#include "agent/service/agentsvc.h"

// The service idles for hours between heartbeats, so what it keeps resident is what the machine
// pays for it. Two host settings, made before the first thread starts and before the core is loaded:
// - glibc gives each new thread an arena of its own (up to eight per core) and each keeps the
//   memory its thread freed; the service's threads share two.
// - libcurl's package links GnuTLS (through librtmp) although the agent's HTTPS is OpenSSL's:
//   GnuTLS's own switch keeps its load-time set-up (random generator, PKCS#11 modules) from running
//   for a library nothing here calls. A value given by the caller is kept.
int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);
  setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  return AgentSvcMain(argc, argv);
}
