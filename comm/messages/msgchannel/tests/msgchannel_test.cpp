/*
 * Checks how a channel cuts a byte stream into messages ending in a terminator byte, first over a
 * scripted socket and then over loopback connections. The scripted tests count socket calls, so
 * they also pin how much is read ahead and kept for the next receive. The loopback tests run plain
 * and TLS connections with sending or closing on a second thread, because one side may have to
 * wait for the other. In them a thread is joined before the connection it uses is closed or
 * deleted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/messages/msgchannel/msgchannel.h"
#include "comm/messages/tlssock/tests/tlstestkit.h"
#include "platform/base/textconv.h"
#include "platform/net/winsock.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"

namespace {

// A connection whose reads deliver a script of chunks; a read past the script fails as a peer that
// closed the connection does.
class ScriptedSocket : public ITlssocket {
 public:
  explicit ScriptedSocket(std::vector<std::string> reads) : reads_(std::move(reads)) {}

  // Takes the whole of `data` at once and appends it to `wire`, so the tests see the exact bytes
  // sent; partial sends are not played here.
  bool SocketSend(const char* data, int length, int* sent, unsigned, DWORD*) override {
    ++sendCalls;
    wire.append(data, static_cast<size_t>(length));
    if (sent) *sent = length;
    return true;
  }
  // One call delivers bytes from one chunk at most and does not join chunks, so the script decides
  // where the stream is split between reads.
  bool SocketReceive(char* buffer, unsigned size, int* received, unsigned, DWORD* err) override {
    ++receiveCalls;
    if (next_ == reads_.size()) {
      *err = WSAEDISCON;
      return false;
    }
    // A chunk larger than `size` is handed out over several reads: 5001 bytes read 4096 at a time
    // give 4096, then 905. `next_` moves on only once the chunk is used up.
    std::string& chunk = reads_[next_];
    size_t n = std::min<size_t>(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    if (n == chunk.size()) {
      ++next_;
    } else {
      chunk.erase(0, n);
    }
    *received = static_cast<int>(n);
    return true;
  }
  bool SocketClientConnect(const char*, unsigned, DWORD*, SOCKET_SECURITY_TYPE) override { return false; }
  bool SocketClientDisconnect(DWORD*) override { return false; }
  bool SocketServerInit(WORD, int, DWORD*) override { return false; }
  bool SocketServerDeinit(DWORD*) override { return false; }
  bool SocketServerAccept(ITlssocket**, const char*, const char*, DWORD*, SOCKET_SECURITY_TYPE) override {
    return false;
  }
  bool SocketServerDisconnect(DWORD*) override { return false; }
  bool SocketGetHostName(char*) override { return false; }
  bool SocketGetHostIP(char*, unsigned) override { return false; }

  std::string wire;
  int receiveCalls = 0;
  int sendCalls = 0;

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
};

// Owns one channel for a scope: created and deleted through the exported functions, with both
// results checked. Bytes left over in the channel live as long as this object.
class Channel {
 public:
  explicit Channel(int terminator) { EXPECT_TRUE(CreateIMsgchannelObj(terminator, &channel_)); }
  ~Channel() { EXPECT_TRUE(DeleteIMsgchannelObj(channel_)); }
  IMsgchannel* operator->() const { return channel_; }

 private:
  IMsgchannel* channel_ = nullptr;
};

// One ReceiveMessage call and what it should give: `bufferSize` is the capacity passed in, and
// `ok` picks which of the two fields after it is compared.
struct Receive {
  int bufferSize;
  bool ok;
  std::string message;  // when ok
  DWORD err;            // when not
};

// Each case plays its reads into a fresh socket and channel, then makes its receives in order on
// that one channel, so bytes left by one receive are there for the next.
TEST(MsgChannelTest, FramingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Receive> receives;
    // Calls to SocketReceive over the whole case, the failing one included: "half a mess" takes
    // one read for the text and a second that reports the close.
    int socketReads;
  };
  // With its terminator this is 5001 bytes, more than the channel's 4096, so it has to be put
  // together in the caller's buffer from two reads.
  const std::string longMessage = std::string(5000, 'x') + "\n";
  const Case cases[] = {
      {"several messages in one read",
       {"one\ntwo\nthree\n"},
       {{64, true, "one\n", 0}, {64, true, "two\n", 0}, {64, true, "three\n", 0}},
       1},
      {"one message over many reads", {"par", "tial mes", "sage\n"}, {{64, true, "partial message\n", 0}}, 3},
      {"a message and the start of the next",
       {"first\nsec", "ond\n"},
       {{64, true, "first\n", 0}, {64, true, "second\n", 0}},
       2},
      {"longer than the channel's own buffer", {longMessage}, {{6000, true, longMessage, 0}}, 2},
      {"buffer of exactly the message's length", {"abc\n"}, {{4, true, "abc\n", 0}}, 1},
      // The bytes past the caller's size stay in the channel: here the terminator alone.
      {"buffer one byte short", {"abcd\n"}, {{4, false, "", 0xFFFF}, {64, true, "\n", 0}}, 1},
      {"peer never sends the terminator", {"aaaa", "aaaa", "aaaa"}, {{10, false, "", 0xFFFF}}, 3},
      {"peer closes mid-message", {"half a mess"}, {{64, false, "", WSAEDISCON}}, 2},
      {"peer closes before a message", {}, {{64, false, "", WSAEDISCON}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket(c.reads);
    Channel channel('\n');
    for (const Receive& r : c.receives) {
      // The caller's buffer is exactly its stated size, so that any access past it is caught.
      std::vector<char> buffer(static_cast<size_t>(r.bufferSize));
      // Goes in as the capacity and comes back as the message's length, terminator included.
      int length = r.bufferSize;
      DWORD err = 0;
      bool ok = channel->ReceiveMessage(&socket, 5, buffer.data(), &length, &err);
      ASSERT_EQ(r.ok, ok) << err;
      if (ok) {
        EXPECT_EQ(r.message, std::string(buffer.data(), static_cast<size_t>(length)));
      } else {
        EXPECT_EQ(r.err, err);
      }
    }
    // Three messages from a single read must leave this count at 1: the second and third receives
    // are served from the channel without touching the socket.
    EXPECT_EQ(c.socketReads, socket.receiveCalls);
  }
}

// The terminator is added by the channel and is part of the reported count. Empty data is a valid
// message, while a null pointer with a non-zero length is refused.
TEST(MsgChannelTest, SendPutsTheTerminatorAfterTheData) {
  ScriptedSocket socket({});
  Channel channel(0x10A);  // only the low byte counts
  int count = 0;
  DWORD err = 0;
  ASSERT_TRUE(channel->SendMessage(&socket, "abc", 3, 0, &count, &err));
  // Three data bytes and one terminator.
  EXPECT_EQ(4, count);
  EXPECT_EQ(std::string("abc\n"), socket.wire);
  // The count is optional, as the null here shows, and a zero length still puts a lone terminator
  // on the wire.
  ASSERT_TRUE(channel->SendMessage(&socket, "", 0, 0, nullptr, &err));
  EXPECT_EQ(std::string("abc\n\n"), socket.wire);
  EXPECT_EQ(2, socket.sendCalls) << "one send a message, terminator included: one TLS record";
  EXPECT_FALSE(channel->SendMessage(&socket, nullptr, 3, 0, &count, &err));
  EXPECT_FALSE(channel->SendMessage(nullptr, "abc", 3, 0, &count, &err));
  char buffer[8];
  int length = sizeof buffer;
  // A receive needs its buffer, its length and its error pointer; each call here leaves out one of
  // them and must fail.
  EXPECT_FALSE(channel->ReceiveMessage(&socket, 0, nullptr, &length, &err));
  EXPECT_FALSE(channel->ReceiveMessage(&socket, 0, buffer, nullptr, &err));
  EXPECT_FALSE(channel->ReceiveMessage(&socket, 0, buffer, &length, nullptr));
  EXPECT_FALSE(CreateIMsgchannelObj('\n', nullptr));
  EXPECT_FALSE(DeleteIMsgchannelObj(nullptr));
}

// With debug lines on, a received message goes to the log by its length: one that fills the
// caller's buffer has no byte after it to stop a reader.
TEST(MsgChannelTest, LoggedMessagesEndWhereTheyEnd) {
  plat::testing::TempSysroot root;
  plat::testing::WriteHostFile(root.Host("c/Logs/channel.log"), "");
  ASSERT_TRUE(SetEventLoggerOptions(L"C:\\Logs\\channel.log", L"C:\\Logs\\channel.bak", 15, 1u << 20));
  ScriptedSocket socket({"fits|", "exactly|"});
  Channel channel('|');
  for (const char* expected : {"fits|", "exactly|"}) {
    // Exactly the message's length, 5 bytes for "fits|" and 8 for "exactly|", so there is no
    // terminating NUL behind the text.
    std::vector<char> buffer(std::strlen(expected));
    int length = static_cast<int>(buffer.size());
    DWORD err = 0;
    ASSERT_TRUE(channel->ReceiveMessage(&socket, 0, buffer.data(), &length, &err));
    EXPECT_EQ(expected, std::string(buffer.data(), static_cast<size_t>(length)));
  }
  std::wstring log;
  ASSERT_TRUE(plat::Utf16leToWide(plat::testing::ReadHostFile(root.Host("c/Logs/channel.log")), log));
  // The bracket that follows the text in the log line must come straight after the terminator; a
  // byte read past the message would stand between them and the search would fail.
  EXPECT_NE(std::wstring::npos, log.find(L"] fits| [")) << plat::WideToUtf8Lossy(log);
  EXPECT_NE(std::wstring::npos, log.find(L"] exactly| ["));
  // The logger was set up through a free function, not an object that ends with this test, so its
  // settings are put back by hand.
  ResetLogLevelAndLogSize(3);
}

class MsgChannelLoopbackTest : public tlstest::TlsTest {
 protected:
  tlstest::Listener listener_;
};

TEST_F(MsgChannelLoopbackTest, MessagesCrossPlainAndTlsConnections) {
  // The sizes matter: 10000 bytes exceed the channel's buffer of 4096 and need several reads, and
  // the empty text arrives as a lone terminator between two other messages.
  const std::vector<std::string> messages = {"hello", std::string(10000, 'm'), "", "last one"};
  for (SOCKET_SECURITY_TYPE type : {SOCKET_SECURITY_PLAIN, SOCKET_SECURITY_TLS}) {
    SCOPED_TRACE(type);
    tlstest::Pair pair = tlstest::Connect(listener_, type, &pki_);
    ASSERT_TRUE(pair.ok());
    // A NUL terminator means that text functions cannot measure these messages; the comparison
    // below uses the returned length and expects the NUL as its last byte.
    Channel sender('\0');
    Channel receiver('\0');
    // Sends while this thread receives, so a send that fills the socket is drained and does not
    // wait out its time-out.
    std::thread sending([&] {
      for (const std::string& m : messages) {
        int count = 0;
        DWORD err = 0;
        EXPECT_TRUE(sender->SendMessage(pair.client, m.data(), static_cast<unsigned>(m.size()), 10, &count, &err));
        EXPECT_EQ(static_cast<int>(m.size()) + 1, count);
      }
    });
    for (const std::string& m : messages) {
      std::vector<char> buffer(20000);
      int length = static_cast<int>(buffer.size());
      DWORD err = 0;
      ASSERT_TRUE(receiver->ReceiveMessage(pair.server, 10, buffer.data(), &length, &err)) << err;
      EXPECT_EQ(m + std::string(1, '\0'), std::string(buffer.data(), static_cast<size_t>(length)));
    }
    sending.join();
    tlstest::Close(pair);
  }
}

// A TLS send writes first and waits for the socket only when it is full. When that wait reaches the
// caller's time-out, the TLS record of the message is already made (and may be partly on the
// wire): the send fails with the time-out, and the next send puts that message out whole before
// its own, so the peer still reads whole messages.
TEST_F(MsgChannelLoopbackTest, TlsSendThatTimesOutOnAFullSocketLeavesTheStreamWhole) {
  tlstest::Pair pair = tlstest::Connect(listener_, SOCKET_SECURITY_TLS, &pki_);
  ASSERT_TRUE(pair.ok());
  Channel sender('\n');
  Channel receiver('\n');
  // Nobody reads: the socket fills until a send waits out its time-out of one second.
  std::vector<std::string> sent;
  DWORD err = 0;
  double waited = 0;
  // The bound only keeps the loop finite, at about 200 MB, if no send ever fails.
  for (int i = 0; i < 200000; ++i) {
    // Stored before the send, so the message that times out is in the list too and is expected at
    // the peer. The leading number makes each text unique, so a lost, doubled or swapped message
    // shows.
    sent.push_back(std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26)));
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!sender->SendMessage(pair.client, sent.back().data(), static_cast<unsigned>(sent.back().size()), 1, &count,
                             &err)) {
      waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  EXPECT_EQ(static_cast<DWORD>(WSAETIMEDOUT), err);
  // Slightly under the one second asked for, to leave room for timer differences.
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 30.0) << "the caller's time-out, not the library's own bound";
  // Once the peer reads again, the message that timed out arrives whole ahead of the next one.
  sent.push_back("after");
  bool afterSent = false;
  DWORD afterErr = 0;
  // The socket is still full, so this send can finish only while the loop below reads; on the same
  // thread it would wait for a reader that has not started.
  std::thread sending([&] {
    int count = 0;
    afterSent = sender->SendMessage(pair.client, "after", 5, 10, &count, &afterErr);
  });
  std::vector<std::string> received;
  // Room for the longest message: at most 7 characters of number and colon, 1000 letters and the
  // terminator.
  std::vector<char> buffer(4096);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Set again on each pass, because the receive overwrites it with the message's length.
    int length = static_cast<int>(buffer.size());
    DWORD receiveErr = 0;
    if (!receiver->ReceiveMessage(pair.server, 10, buffer.data(), &length, &receiveErr)) {
      ADD_FAILURE() << "receive " << i << " failed: " << receiveErr;
      // Leaves the loop, not the test, so the sending thread is still joined.
      break;
    }
    // The terminator is dropped, since `sent` holds the texts without it.
    received.emplace_back(buffer.data(), static_cast<size_t>(length) - 1);
  }
  sending.join();
  EXPECT_TRUE(afterSent) << afterErr;
  EXPECT_EQ(sent.size(), received.size());
  EXPECT_TRUE(sent == received) << "the stream no longer decodes into the messages sent";
  tlstest::Close(pair);
}

TEST_F(MsgChannelLoopbackTest, PeerThatClosesMidMessageFailsTheReceive) {
  struct Case {
    SOCKET_SECURITY_TYPE type;
    DWORD err;
  };
  // The same close is reported differently by the two connection types, and the channel passes the
  // socket's own error on.
  const Case cases[] = {{SOCKET_SECURITY_PLAIN, WSAEDISCON}, {SOCKET_SECURITY_TLS, 6 /* closed by the peer */}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    tlstest::Pair pair = tlstest::Connect(listener_, c.type, &pki_);
    ASSERT_TRUE(pair.ok());
    // Written straight to the socket, not through a channel, which would add the terminator.
    tlstest::SendAll(pair.client, "no terminator follows");
    // Runs beside the receive and is joined only after the server side has disconnected as well,
    // so a disconnect that waits for its peer can finish. Both sockets are deleted after the join
    // because this thread uses one of them.
    std::thread closer([&] {
      DWORD err = 0;
      pair.client->SocketClientDisconnect(&err);
    });
    Channel receiver('\n');
    std::vector<char> buffer(256);
    int length = static_cast<int>(buffer.size());
    DWORD err = 0;
    EXPECT_FALSE(receiver->ReceiveMessage(pair.server, 10, buffer.data(), &length, &err));
    EXPECT_EQ(c.err, err);
    // 21 is the length of the text sent. A failed receive does not wipe the buffer, so a caller
    // must go by the result and not by the contents.
    EXPECT_EQ("no terminator follows", std::string(buffer.data(), 21)) << "what came stays in the buffer";
    pair.server->SocketServerDisconnect(&err);
    closer.join();
    DeleteITlssocketObj(pair.client);
    DeleteITlssocketObj(pair.server);
  }
}

}  // namespace
