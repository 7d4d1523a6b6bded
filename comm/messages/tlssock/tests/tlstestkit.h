// What the tests of the socket libraries share: test certificates made at run time, a loopback
// pair of connected objects, and `openssl` peer processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "comm/messages/tlssock/tlssock.h"
#include "platform/testing/testkit.h"

namespace tlstest {

// A CA, a server certificate it signed and the certificate's key, as PEM files in a folder, plus a
// second key that belongs to no certificate. Keys never leave the temporary folder.
struct Pki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string otherKeyFile;
};
// subjectAltName is OpenSSL's form ("DNS:localhost,IP:127.0.0.1").
Pki MakePki(const std::string& folder, const std::string& subjectAltName = "DNS:localhost,IP:127.0.0.1");

// Trusts the CA for the client's verification (the TLS library's standard override of the system
// store) while the object lives.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& caFile) : certFile_("SSL_CERT_FILE", caFile.c_str()) {}

 private:
  plat::testing::ScopedEnv certFile_;
};

// A test with its own system root, test certificates whose CA the client trusts, and the library
// started for the test's length.
class TlsTest : public ::testing::Test {
 protected:
  TlsTest();
  ~TlsTest() override;

  plat::testing::TempSysroot root_;
  Pki pki_;
  TrustedCa trust_;
};

// The port a listening object got (it was asked for port 0).
WORD ListeningPort(ITlssocket* listener);

// A listening object on an ephemeral loopback-reachable port.
struct Listener {
  Listener();
  ~Listener();
  ITlssocket* socket = nullptr;
  WORD port = 0;
};

// A connected client and the server's accepted object.
struct Pair {
  ITlssocket* client = nullptr;
  ITlssocket* server = nullptr;
  DWORD connectErr = 0;
  DWORD acceptErr = 0;
  bool ok() const { return client != nullptr && server != nullptr; }
};
// Connects a client to 127.0.0.1 (or `address`) while the listener accepts on another thread.
// Null members for a side that failed (its error in connectErr / acceptErr).
Pair Connect(Listener& listener, SOCKET_SECURITY_TYPE type, const Pki* pki, const char* address = "127.0.0.1");
// Disconnects both sides at once (a TLS close waits for the peer's answer) and deletes them.
void Close(Pair& pair);

// Sends all of `data`, fails the test otherwise.
void SendAll(ITlssocket* socket, const std::string& data);
// Receives until `count` bytes came or a receive fails.
std::string ReceiveCount(ITlssocket* socket, size_t count, unsigned timeout = 10);

// A program started with its standard input and output (error merged) on pipes; killed when the
// object goes away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the output until it holds `needle` (true) or the time runs out or the output ends.
  bool WaitFor(const std::string& needle, int timeoutMs = 10000);
  const std::string& output() const { return output_; }
  void Write(const std::string& text);
  // Waits for the program's end (true when it ended within the time).
  bool WaitExit(int timeoutMs = 10000);
  void Kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace tlstest
