/*
 * Connects socket objects to each other over loopback and checks the data, the error numbers and
 * the log lines that result. Most tests take a connected pair from the fixture's listener, break
 * or use one end, and look at what the other end reports. Errors come from two number ranges,
 * Winsock codes such as 10054 and TLS error classes such as 1, both through the same DWORD. The
 * log is read back from its file, so a test can ask what one function logged after a given point.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/messages/tlssock/sslio.h"
#include "comm/messages/tlssock/tests/tlstestkit.h"
#include "comm/messages/tlssock/tlssock.h"
#include "comm/messages/tlssock/tlssocket.h"
#include "platform/base/textconv.h"
#include "platform/net/winsock.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"

namespace {

using tlstest::Pair;

// The log tlssock writes, every level on, for the object's life. The log library is reached
// through the process, where tlssock has loaded it, as a caller of tlssock would find it.
class LogCapture {
 public:
  explicit LogCapture(const plat::testing::TempSysroot& root) : file_(root.Host("c/Logs/tlssock.log")) {
    // The file is made empty first, so that Text can read it before the first line is logged.
    plat::testing::WriteHostFile(file_, "");
    auto setOptions = reinterpret_cast<decltype(&SetEventLoggerOptions)>(dlsym(RTLD_DEFAULT, "SetEventLoggerOptions"));
    resetLevel_ = reinterpret_cast<decltype(&ResetLogLevelAndLogSize)>(dlsym(RTLD_DEFAULT, "ResetLogLevelAndLogSize"));
    EXPECT_TRUE(setOptions && resetLevel_);
    if (setOptions) {
      EXPECT_TRUE(setOptions(L"C:\\Logs\\tlssock.log", L"C:\\Logs\\tlssock.bak", 15, 1u << 22));
    }
  }
  ~LogCapture() {
    // The pointer is still null when the lookup in the constructor failed.
    if (resetLevel_) resetLevel_(3);
  }

  // True when some line's message is `message` exactly.
  bool HasMessage(const std::string& message) const { return Text().find("] " + message + " [") != std::string::npos; }

  // Where the log ends now: LinesOf reads what comes after it.
  size_t End() const { return Text().size(); }
  // The lines logged under `function` after `from`, in order, as "LEVEL message (source file)".
  std::vector<std::string> LinesOf(const std::string& function, size_t from) const {
    // "[INFO] success. [tlssocket_client.cpp SocketClientConnect:120]" becomes "INFO success.
    // (tlssocket_client.cpp)". The line number has to be there but is left out of the result, so
    // expected lists do not depend on it. The \r is optional, because getline only takes off the
    // \n.
    static const std::regex kLine(R"(\[([A-Z]+)\] +(.*) \[(\S+) (\S+):\d+\]\r?)");
    std::vector<std::string> lines;
    // The offset counts bytes of the converted UTF-8 text, as End does, and not bytes of the
    // UTF-16 file.
    std::istringstream in(Text().substr(from));
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, kLine) && m[4] == function) {
        lines.push_back(m[1].str() + " " + m[2].str() + " (" + m[3].str() + ")");
      }
    }
    return lines;
  }

 private:
  // Reads and converts the whole file on each call, so lines logged since the last call are seen.
  // An offset taken earlier stays valid as long as the log only grows.
  std::string Text() const {
    std::wstring log;
    EXPECT_TRUE(plat::Utf16leToWide(plat::testing::ReadHostFile(file_), log));
    return plat::WideToUtf8Lossy(log);
  }

  std::string file_;
  decltype(&ResetLogLevelAndLogSize) resetLevel_ = nullptr;
};

// Descriptors the process holds open now.
size_t OpenDescriptors() {
  // The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the
  // same in each call, so only the comparison of two counts means something.
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// The cast holds for objects from CreateITlssocketObj, which makes a CTlssocket. Tests use it to
// reach the socket behind the interface.
SOCKET SocketOf(ITlssocket* object) { return static_cast<CTlssocket*>(object)->Socket(); }

// Makes the object's socket reset its connection when the object closes it.
void ResetOnClose(ITlssocket* object) {
  // Linger switched on with zero seconds makes close send a reset in place of the normal end of
  // the stream.
  linger abort{1, 0};
  EXPECT_EQ(0, setsockopt(static_cast<int>(SocketOf(object)), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
}

class TlsSockTest : public tlstest::TlsTest {
 protected:
  // The key files are passed for plain connections too. Tests that need other files, or none, call
  // tlstest::Connect directly.
  Pair Connect(SOCKET_SECURITY_TYPE type, const char* address = "127.0.0.1") {
    return tlstest::Connect(listener_, type, &pki_, address);
  }

  tlstest::Listener listener_;
  // Takes root_ from the base class, which is complete before the members here are built.
  LogCapture log_{root_};
};

const SOCKET_SECURITY_TYPE kAllTypes[] = {SOCKET_SECURITY_PLAIN, SOCKET_SECURITY_TLS, SOCKET_SECURITY_TLSV1};

TEST_F(TlsSockTest, LoopbackConnectionsCarryDataBothWays) {
  for (SOCKET_SECURITY_TYPE type : kAllTypes) {
    SCOPED_TRACE(type);
    Pair pair = Connect(type);
    ASSERT_TRUE(pair.ok()) << pair.connectErr << " " << pair.acceptErr;
    tlstest::SendAll(pair.client, "hello server");
    EXPECT_EQ("hello server", tlstest::ReceiveCount(pair.server, 12));
    tlstest::SendAll(pair.server, "hello client");
    EXPECT_EQ("hello client", tlstest::ReceiveCount(pair.client, 12));

    char ip[16] = "x";
    EXPECT_TRUE(pair.server->SocketGetHostIP(ip, sizeof ip));
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_FALSE(pair.server->SocketGetHostIP(ip, 9)) << "no room for the terminator";
    EXPECT_TRUE(pair.client->SocketGetHostIP(ip, sizeof ip));
    // The buffer still holds the server's answer from above, so an empty text proves that the call
    // wrote to it.
    EXPECT_STREQ("", ip) << "only accepted objects know their peer";
    EXPECT_FALSE(pair.client->SocketGetHostName(ip));
    tlstest::Close(pair);
  }
}

TEST_F(TlsSockTest, LargeTransfersSurvivePartialWritesAndReads) {
  std::string data(3 << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts it by one for each 4096-byte block.
  // Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks that changed places would not compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  for (SOCKET_SECURITY_TYPE type : {SOCKET_SECURITY_PLAIN, SOCKET_SECURITY_TLS}) {
    SCOPED_TRACE(type);
    Pair pair = Connect(type);
    ASSERT_TRUE(pair.ok());
    // 3 MiB can be more than the socket buffers hold, so a send in this thread could block with
    // nobody reading the other end.
    std::thread sender([&] { tlstest::SendAll(pair.client, data); });
    std::string got = tlstest::ReceiveCount(pair.server, data.size());
    sender.join();
    // Compared with == inside EXPECT_TRUE, so that a failure prints two sizes and not 3 MiB of
    // bytes.
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes intact";
    tlstest::Close(pair);
  }
}

TEST_F(TlsSockTest, ReceiveOnASilentPeerTimesOut) {
  for (SOCKET_SECURITY_TYPE type : {SOCKET_SECURITY_PLAIN, SOCKET_SECURITY_TLS}) {
    SCOPED_TRACE(type);
    Pair pair = Connect(type);
    ASSERT_TRUE(pair.ok());
    char buffer[16];
    int received = 0;
    DWORD err = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.client->SocketReceive(buffer, sizeof buffer, &received, 1, &err));
    // The time-out of 1 is one second; the bound of 900 ms leaves room for coarse timers. A
    // receive that gave up at once with the right error would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(static_cast<DWORD>(WSAETIMEDOUT), err);
    tlstest::Close(pair);
  }
}

// A record longer than the caller's buffer leaves bytes inside the TLS layer; a receive with a
// time-out must hand them out rather than wait for the silent socket.
TEST_F(TlsSockTest, ReceiveHandsOutBytesTheTlsLayerHolds) {
  Pair pair = Connect(SOCKET_SECURITY_TLS);
  ASSERT_TRUE(pair.ok());
  const std::string record = "0123456789abcdefghijklmnopqrstuvwxyz";
  tlstest::SendAll(pair.server, record);
  std::string got;
  // The 36 bytes do not fit the 10-byte buffer, so full reads give 10, 10, 10 and 6. Once the TLS
  // layer has taken the record from the socket, the later reads find nothing to wait for there.
  while (got.size() < record.size()) {
    char buffer[10];
    int received = 0;
    DWORD err = 0;
    ASSERT_TRUE(pair.client->SocketReceive(buffer, sizeof buffer, &received, 1, &err))
        << "after " << got.size() << " bytes, err " << err;
    got.append(buffer, static_cast<size_t>(received));
  }
  EXPECT_EQ(record, got);
  tlstest::Close(pair);
}

TEST_F(TlsSockTest, ReceiveFailsWhenThePeerCloses) {
  struct Case {
    SOCKET_SECURITY_TYPE type;
    DWORD err;
  };
  // A plain peer's close arrives as the end of the stream and is reported as a Winsock code; a TLS
  // peer's close notify is reported as an error class.
  const Case cases[] = {{SOCKET_SECURITY_PLAIN, WSAEDISCON}, {SOCKET_SECURITY_TLS, SSL_ERROR_ZERO_RETURN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Pair pair = Connect(c.type);
    ASSERT_TRUE(pair.ok());
    // The server's TLS close waits for the client's answer, which comes after the failed receive.
    std::thread closer([&] {
      // A variable of this thread's own; the outer err is in use by the receive at the same time.
      DWORD err = 0;
      EXPECT_TRUE(pair.server->SocketServerDisconnect(&err)) << err;
    });
    char buffer[16];
    int received = 0;
    DWORD err = 0;
    EXPECT_FALSE(pair.client->SocketReceive(buffer, sizeof buffer, &received, 10, &err));
    EXPECT_EQ(c.err, err);
    // Has to come before the join: the server's TLS close may still be waiting for this side's
    // answer, and joining first would hold both up.
    EXPECT_TRUE(pair.client->SocketClientDisconnect(&err)) << err;
    closer.join();
    // Both ends are already disconnected, so the objects are only deleted.
    DeleteITlssocketObj(pair.client);
    DeleteITlssocketObj(pair.server);
  }
}

// A connection the peer has reset can no longer be shut down; each role reports it in its own
// words, and only the client's side closes the socket.
TEST_F(TlsSockTest, DisconnectOfAResetConnectionFails) {
  struct Case {
    const char* role;
    bool server;
    const char* message;
    bool keepsSocket;
  };
  // 10057 is WSAENOTCONN. The two messages differ by the space after "Err:", and HasMessage
  // compares exactly, so each role is held to its own text.
  const Case cases[] = {
      {"client", false, "shutdown failed. Err:(10057).", false},
      {"server", true, "shutdown failed. Err: (10057).", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Pair pair = Connect(SOCKET_SECURITY_PLAIN);
    ASSERT_TRUE(pair.ok());
    ITlssocket* self = c.server ? pair.server : pair.client;
    ITlssocket* peer = c.server ? pair.client : pair.server;
    ResetOnClose(peer);
    // Deleting the peer closes its socket, and ResetOnClose has turned that close into a reset.
    // The order of the two calls matters.
    DeleteITlssocketObj(peer);
    // The reset makes the socket readable. Waiting for it keeps the disconnect from running before
    // the reset has arrived, when the shutdown could still succeed.
    ASSERT_EQ(1, plat::net::WaitForSocket(SocketOf(self), plat::net::SocketWait::Read, 10000));
    DWORD err = 0;
    EXPECT_FALSE(c.server ? self->SocketServerDisconnect(&err) : self->SocketClientDisconnect(&err));
    EXPECT_EQ(static_cast<DWORD>(WSAENOTCONN), err);
    EXPECT_TRUE(log_.HasMessage(c.message));
    EXPECT_EQ(c.keepsSocket, SocketOf(self) != INVALID_SOCKET);
    DeleteITlssocketObj(self);
  }
}

// The handshake's failure line shows the Winsock error the client hands back.
TEST_F(TlsSockTest, FailedHandshakeLogsItsWinsockError) {
  // The server accepts in plain mode and resets at once, so the client's connect succeeds and its
  // TLS handshake meets the reset. 10054 in the log line is WSAECONNRESET, the same number as in
  // err.
  std::thread server([&] {
    ITlssocket* accepted = nullptr;
    DWORD err = 0;
    ASSERT_TRUE(listener_.socket->SocketServerAccept(&accepted, nullptr, nullptr, &err, SOCKET_SECURITY_PLAIN));
    ResetOnClose(accepted);
    DeleteITlssocketObj(accepted);
  });
  ITlssocket* client = nullptr;
  ASSERT_TRUE(CreateITlssocketObj(&client));
  DWORD err = 0;
  EXPECT_FALSE(client->SocketClientConnect("127.0.0.1", listener_.port, &err, SOCKET_SECURITY_TLS));
  server.join();
  EXPECT_EQ(static_cast<DWORD>(WSAECONNRESET), err);
  EXPECT_TRUE(log_.HasMessage("SSL_connect failed. Ret:(-1) Err: (10054)"));
  EXPECT_EQ(INVALID_SOCKET, SocketOf(client)) << "a failed handshake keeps no socket";
  DeleteITlssocketObj(client);
}

// Each way through a connect logs its steps in this order, under the connect's own name.
TEST_F(TlsSockTest, ConnectLogsItsStepsInOrder) {
  // The inner block ends the listener and frees its port, so a connect to that number is refused.
  WORD closedPort;
  {
    tlstest::Listener gone;
    closedPort = gone.port;
  }
  // A valid key set whose certificate names only elsewhere.test, so a connect to localhost passes
  // the chain check and fails on the name.
  tlstest::Pki elsewhere = tlstest::MakePki(root_.Host("elsewhere"), "DNS:elsewhere.test");
  struct Case {
    const char* name;
    SOCKET_SECURITY_TYPE type;
    const char* address;
    const tlstest::Pki* serverPki;   // null: nothing accepts (the port is closed)
    std::vector<std::string> lines;  // "%p" stands for the port
  };
  // The last line of each list shows how far the connect got. An empty address fails in the
  // lookup, before a port is logged; a closed port fails after it. 1 is SSL_ERROR_SSL, 62 is
  // OpenSSL's host name mismatch, 10061 is WSAECONNREFUSED and 11001 is WSAHOST_NOT_FOUND.
  const std::vector<Case> cases = {
      {"plain",
       SOCKET_SECURITY_PLAIN,
       "127.0.0.1",
       &pki_,
       {"INFO Server Address: (127.0.0.1).", "INFO Calling connect on port: (%p).", "INFO success."}},
      {"tls",
       SOCKET_SECURITY_TLS,
       "localhost",
       &pki_,
       {"INFO Server Address: (localhost).", "INFO Calling connect on port: (%p).", "INFO success."}},
      {"tls, certificate names another host",
       SOCKET_SECURITY_TLS,
       "localhost",
       &elsewhere,
       {"INFO Server Address: (localhost).", "INFO Calling connect on port: (%p).", "ERROR SSL Error Code: (1)",
        "ERROR Server certificate verification failed. Result: (62) hostname mismatch."}},
      {"refused",
       SOCKET_SECURITY_TLS,
       "127.0.0.1",
       nullptr,
       {"INFO Server Address: (127.0.0.1).", "INFO Calling connect on port: (%p).",
        "ERROR Connect failed. Err: (10061)."}},
      {"no such host",
       SOCKET_SECURITY_PLAIN,
       "",
       nullptr,
       {"INFO Server Address: ().", "ERROR gethostbyname failed. Err: (11001)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WORD port = c.serverPki != nullptr ? listener_.port : closedPort;
    std::vector<std::string> expected;
    // A copy, since the port is put into it. With port 40123 the second line becomes "INFO Calling
    // connect on port: (40123). (tlssocket_client.cpp)".
    for (std::string line : c.lines) {
      const size_t at = line.find("%p");
      if (at != std::string::npos) line.replace(at, 2, std::to_string(port));
      expected.push_back(line + " (tlssocket_client.cpp)");
    }
    // Taken right before the connect, so the lines of earlier cases are left out.
    const size_t from = log_.End();
    if (c.serverPki != nullptr) {
      // Must be in place before the connect. It trusts the CA of the same key set the server uses,
      // which leaves the host name as the only thing that can fail.
      tlstest::TrustedCa trust(c.serverPki->caFile);
      Pair pair = tlstest::Connect(listener_, c.type, c.serverPki, c.address);
      tlstest::Close(pair);
    } else {
      ITlssocket* client = nullptr;
      ASSERT_TRUE(CreateITlssocketObj(&client));
      DWORD err = 0;
      EXPECT_FALSE(client->SocketClientConnect(c.address, port, &err, c.type));
      DeleteITlssocketObj(client);
    }
    EXPECT_EQ(expected, log_.LinesOf("SocketClientConnect", from));
  }
}

TEST_F(TlsSockTest, ClientVerifiesTheServersChainAndName) {
  struct Case {
    const char* name;
    const char* subjectAltName;
    const char* address;
    bool trusted;
    bool connects;
  };
  // Each failing row is wrong in one point only: the DNS name, the IP address or the issuer. The
  // last row uses the names of the first, so the trusted CA alone makes the difference.
  const Case cases[] = {
      {"address in the certificate", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", true, true},
      {"name in the certificate", "DNS:localhost,IP:127.0.0.1", "localhost", true, true},
      {"certificate names another host", "DNS:elsewhere.test", "127.0.0.1", true, false},
      {"certificate names another address", "IP:127.0.0.2", "127.0.0.1", true, false},
      {"issuer not trusted", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", false, false},
  };
  // A CA that did not issue the certificates of any case. The untrusted row trusts this one, so it
  // tests a wrong CA and not a missing one.
  tlstest::Pki stranger = tlstest::MakePki(root_.Host("stranger"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder (pki0, pki1 and so on), so key sets do not overwrite each
    // other.
    std::string folder = root_.Host("pki" + std::to_string(n++));
    tlstest::Pki pki = tlstest::MakePki(folder, c.subjectAltName);
    tlstest::TrustedCa trust(c.trusted ? pki.caFile : stranger.caFile);
    Pair pair = tlstest::Connect(listener_, SOCKET_SECURITY_TLS, &pki, c.address);
    // Both ends are checked, because a client that refuses the certificate must not leave the
    // server with an accepted object.
    EXPECT_EQ(c.connects, pair.client != nullptr);
    EXPECT_EQ(c.connects, pair.server != nullptr);
    if (!c.connects) {
      EXPECT_EQ(1u, pair.acceptErr) << "the server sees the handshake fail";
    }
    tlstest::Close(pair);
  }
}

TEST_F(TlsSockTest, KeyThatDoesNotMatchTheCertificateFailsAtAccept) {
  tlstest::Pki mismatched = pki_;
  // The certificate stays as it was and only the key is exchanged, so both files can be read and
  // the mismatch is the one fault.
  mismatched.keyFile = pki_.otherKeyFile;
  for (SOCKET_SECURITY_TYPE type : {SOCKET_SECURITY_TLS, SOCKET_SECURITY_TLSV1}) {
    SCOPED_TRACE(type);
    Pair pair = tlstest::Connect(listener_, type, &mismatched);
    EXPECT_EQ(nullptr, pair.server);
    EXPECT_EQ(1u, pair.acceptErr);
    EXPECT_EQ(nullptr, pair.client) << "the accepted connection is closed, so the handshake fails";
    tlstest::Close(pair);
  }
  // A plain accept needs neither file.
  Pair plain = tlstest::Connect(listener_, SOCKET_SECURITY_PLAIN, nullptr);
  EXPECT_TRUE(plain.ok());
  tlstest::Close(plain);
}

TEST_F(TlsSockTest, UnknownSecurityTypeIsAnError) {
  // 7 is none of the values in kAllTypes.
  const auto unknown = static_cast<SOCKET_SECURITY_TYPE>(7);
  ITlssocket* client = nullptr;
  ASSERT_TRUE(CreateITlssocketObj(&client));
  DWORD err = 0;
  EXPECT_FALSE(client->SocketClientConnect("127.0.0.1", listener_.port, &err, unknown));
  EXPECT_EQ(static_cast<DWORD>(WSAEINVAL), err);
  ITlssocket* accepted = nullptr;
  // Set back to 0, so the WSAEINVAL left by the connect cannot satisfy the next check.
  err = 0;
  EXPECT_FALSE(listener_.socket->SocketServerAccept(&accepted, nullptr, nullptr, &err, unknown));
  EXPECT_EQ(static_cast<DWORD>(WSAEINVAL), err);
  EXPECT_EQ(nullptr, accepted);
  EXPECT_TRUE(DeleteITlssocketObj(client));
}

TEST_F(TlsSockTest, CallsWithoutAConnectionFail) {
  ITlssocket* fresh = nullptr;
  ASSERT_TRUE(CreateITlssocketObj(&fresh));
  char buffer[8] = "x";
  int count = 0;
  DWORD err = 0;
  EXPECT_FALSE(fresh->SocketSend("abc", 3, &count, 0, &err));
  EXPECT_EQ(static_cast<DWORD>(WSAENOTCONN), err);
  // Cleared so that the receive has to report its own error and not the one left by the send.
  err = 0;
  EXPECT_FALSE(fresh->SocketReceive(buffer, sizeof buffer, &count, 0, &err));
  EXPECT_EQ(static_cast<DWORD>(WSAENOTCONN), err);
  EXPECT_FALSE(fresh->SocketClientDisconnect(&err));
  EXPECT_FALSE(fresh->SocketClientConnect(nullptr, 1, &err, SOCKET_SECURITY_PLAIN));
  EXPECT_FALSE(fresh->SocketClientDisconnect(nullptr));
  EXPECT_FALSE(fresh->SocketServerAccept(nullptr, nullptr, nullptr, &err, SOCKET_SECURITY_PLAIN));
  // The out pointer is not null here, so the missing files are what gets refused.
  EXPECT_FALSE(
      fresh->SocketServerAccept(reinterpret_cast<ITlssocket**>(buffer), nullptr, nullptr, &err, SOCKET_SECURITY_TLS))
      << "TLS needs a certificate and a key";
  EXPECT_TRUE(DeleteITlssocketObj(fresh));
  EXPECT_FALSE(DeleteITlssocketObj(nullptr));
  EXPECT_FALSE(CreateITlssocketObj(nullptr));
}

TEST_F(TlsSockTest, ConnectReportsWinsockErrors) {
  WORD closedPort;
  {
    tlstest::Listener gone;
    closedPort = gone.port;
  }
  ITlssocket* client = nullptr;
  ASSERT_TRUE(CreateITlssocketObj(&client));
  DWORD err = 0;
  // Counted after the client object exists and before its first connect, so any difference later
  // comes from the two failed connects. The first fails at the connect itself, the second at the
  // name lookup.
  const size_t open = OpenDescriptors();
  EXPECT_FALSE(client->SocketClientConnect("127.0.0.1", closedPort, &err, SOCKET_SECURITY_TLS));
  EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), err);
  EXPECT_FALSE(client->SocketClientConnect("", closedPort, &err, SOCKET_SECURITY_PLAIN));
  EXPECT_EQ(static_cast<DWORD>(WSAHOST_NOT_FOUND), err);
  EXPECT_EQ(open, OpenDescriptors()) << "a failed connect keeps no socket";

  // A second listener on a port in use.
  ITlssocket* second = nullptr;
  ASSERT_TRUE(CreateITlssocketObj(&second));
  // The fixture's listener still holds the port, so the start of a second one has to fail.
  EXPECT_FALSE(second->SocketServerInit(listener_.port, 4, &err));
  EXPECT_EQ(static_cast<DWORD>(WSAEADDRINUSE), err);
  DeleteITlssocketObj(second);
  DeleteITlssocketObj(client);
}

TEST(TlsSockAddressTest, OnlyDottedQuadsSkipTheNameLookup) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {
      {"10.0.0.1", true},   {"255.255.255.255", true},      {"10.0.0", false}, {"localhost", false}, {"", false},
      {"1.2.3.4.5", false}, {"1234.5678.9012.3456", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dotted, tlssock::IsIPAddress(c.text, std::char_traits<char>::length(c.text))) << c.text;
  }
}

// Starts are counted: two starts allow two ends, and the third end fails. That failure also needs
// every other start in the process to have been ended, so a use left open by an earlier test would
// show up here.
TEST(TlsSockProviderTest, EachStartNeedsItsEnd) {
  EXPECT_TRUE(SocketInitSocketProvider(MAKEWORD(2, 2)));
  EXPECT_TRUE(SocketInitSocketProvider(MAKEWORD(2, 2)));
  EXPECT_TRUE(SocketDeinitSocketProvider());
  EXPECT_TRUE(SocketDeinitSocketProvider());
  EXPECT_FALSE(SocketDeinitSocketProvider()) << "no use is left to end";
  EXPECT_FALSE(SocketInitSocketProvider(0)) << "version 0.0 does not exist";
}

}  // namespace
