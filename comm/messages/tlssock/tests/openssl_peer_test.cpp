// The library's client and server against the TLS library's own command-line peers.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "comm/messages/tlssock/tests/tlstestkit.h"
#include "comm/messages/tlssock/tlssock.h"

namespace {

using OpensslPeerTest = tlstest::TlsTest;

// The port s_server reports on its "ACCEPT 127.0.0.1:<port>" line, once it listens.
WORD WaitForServerPort(tlstest::Child& server) {
  const std::string marker = "ACCEPT 127.0.0.1:";
  // Returning 0 stands for "no port"; the caller asserts on it and prints what the server wrote.
  if (!server.WaitFor(marker) || !server.WaitFor("\n")) return 0;
  size_t at = server.output().find(marker) + marker.size();
  // stoi stops at the first character that is not a digit, so "40123\n" and whatever follows it
  // gives 40123.
  return static_cast<WORD>(std::stoi(server.output().substr(at)));
}

struct VersionCase {
  SOCKET_SECURITY_TYPE type;
  const char* peerVersion;
};
// Both TLS types are paired with both peer versions, because SOCKET_SECURITY_TLSV1 also has to
// reach 1.2 and 1.3. Each peer is pinned to one version, so a success shows that this version was
// spoken.
const VersionCase kVersionCases[] = {
    {SOCKET_SECURITY_TLS, "-tls1_3"},
    {SOCKET_SECURITY_TLS, "-tls1_2"},
    {SOCKET_SECURITY_TLSV1, "-tls1_3"},
    {SOCKET_SECURITY_TLSV1, "-tls1_2"},
};

TEST_F(OpensslPeerTest, ClientTalksToOpensslServer) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.peerVersion);
    // Port 0 lets the system choose a free port, which is then read from the output. With -naccept
    // 1 the server serves one connection and ends, so each case starts its own.
    tlstest::Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki_.certFile, "-key",
                           pki_.keyFile, "-naccept", "1", c.peerVersion});
    WORD port = WaitForServerPort(server);
    ASSERT_NE(0, port) << server.output();

    ITlssocket* client = nullptr;
    ASSERT_TRUE(CreateITlssocketObj(&client));
    DWORD err = 0;
    ASSERT_TRUE(client->SocketClientConnect("localhost", port, &err, c.type)) << err << "\n" << server.output();
    tlstest::SendAll(client, "hello from tlssock\n");
    EXPECT_TRUE(server.WaitFor("hello from tlssock")) << server.output();
    server.Write("hello from s_server\n");
    // The line is 20 characters long with its newline.
    EXPECT_EQ("hello from s_server\n", tlstest::ReceiveCount(client, 20));

    // The peer is gone before the disconnect, so the result of the disconnect is not checked.
    server.Kill();
    client->SocketClientDisconnect(&err);
    DeleteITlssocketObj(client);
  }
}

TEST_F(OpensslPeerTest, ServerTalksToOpensslClient) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.peerVersion);
    tlstest::Listener listener;
    ITlssocket* accepted = nullptr;
    DWORD acceptErr = 0;
    // The accept does the server's half of the handshake and does not return before it ends, so it
    // runs beside the thread that starts the client.
    std::thread acceptor([&] {
      listener.socket->SocketServerAccept(&accepted, pki_.certFile.c_str(), pki_.keyFile.c_str(), &acceptErr, c.type);
    });
    // The client insists on a chain that leads to the test CA and names the host it asked for.
    tlstest::Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-CAfile",
                           pki_.caFile, "-verify_return_error", "-verify_hostname", "localhost", "-quiet",
                           c.peerVersion});
    // accepted and acceptErr belong to the other thread until this join.
    acceptor.join();
    ASSERT_NE(nullptr, accepted) << acceptErr << "\n" << client.output();

    tlstest::SendAll(accepted, "hello from tlssock\n");
    EXPECT_TRUE(client.WaitFor("hello from tlssock")) << client.output();
    client.Write("hello from s_client\n");
    EXPECT_EQ("hello from s_client\n", tlstest::ReceiveCount(accepted, 20));

    client.Kill();
    DWORD err = 0;
    accepted->SocketServerDisconnect(&err);
    DeleteITlssocketObj(accepted);
  }
}

TEST_F(OpensslPeerTest, ServerRefusesVersionsBelowTls12) {
  for (SOCKET_SECURITY_TYPE type : {SOCKET_SECURITY_TLS, SOCKET_SECURITY_TLSV1}) {
    SCOPED_TRACE(type);
    tlstest::Listener listener;
    ITlssocket* accepted = nullptr;
    DWORD acceptErr = 0;
    std::thread acceptor([&] {
      listener.socket->SocketServerAccept(&accepted, pki_.certFile.c_str(), pki_.keyFile.c_str(), &acceptErr, type);
    });
    // Security level 0 makes the client itself willing to use TLS 1.1, so the refusal comes from
    // the server's minimum version and not from the client's own policy.
    tlstest::Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-tls1_1",
                           "-cipher", "DEFAULT@SECLEVEL=0"});
    acceptor.join();
    EXPECT_EQ(nullptr, accepted);
    // 1 is SSL_ERROR_SSL: the handshake failed inside TLS, not at the socket.
    EXPECT_EQ(1u, acceptErr);
  }
}

}  // namespace
