// The peer's certificates, made fresh for every run: a CA that the agent under test is told to
// trust, and a server certificate for the loopback address. The other kinds give a certificate
// that a careful client must refuse.
#pragma once

#include <string>

namespace mgmtpeer {

enum class CertKind {
  kGood,       // signed by the run's CA, for "localhost", 127.0.0.1 and the address listened on
  kWrongHost,  // signed by the run's CA, for another host name only
  kUnknownCa,  // for the right names, signed by a CA that is published nowhere
  kExpired,    // signed by the run's CA, its validity ended yesterday
};

struct Identity {
  std::string caPem;    // the run's CA certificate (what a client is given to trust)
  std::string certPem;  // the server certificate
  std::string keyPem;   // its private key
};

// False with a reason when OpenSSL cannot make the keys or certificates.
// `address` is the IPv4 address the server listens on (named in the certificate beside the loopback).
bool MakeIdentity(CertKind kind, const std::string& address, Identity& identity, std::string& error);

}  // namespace mgmtpeer
