// libFuzzer target for the terminator-framed messages of msgchannel, over a connection that hands
// out its bytes in pieces the input chooses. Properties:
//  - messages sent are put on the wire as their bytes and the terminator, and received again equal,
//    one by one, however the reads split the stream;
//  - from any byte stream, with any buffer size, each message received ends with the terminator
//    and holds no other, an overflow fills the buffer exactly, and everything handed out, in
//    order, is the stream's start: no byte is lost, repeated or invented;
//  - the end of the stream ends receiving.
#include <algorithm>
#include <string>
#include <vector>

#include "comm/messages/msgchannel/msgchannel.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

constexpr DWORD kClosed = 10054;  // WSAECONNRESET

// A connection: what is sent is kept; what is received comes from `incoming` in the pieces given.
class FakeSocket : public ITlssocket {
 public:
  std::string sent;
  std::string incoming;
  std::vector<unsigned> pieces;  // sizes of successive reads (cycled), each at least 1

  bool SocketSend(const char* data, int length, int* count, unsigned, DWORD*) override {
    sent.append(data, static_cast<size_t>(length));
    if (count) *count = length;
    return true;
  }
  bool SocketReceive(char* buffer, unsigned size, int* received, unsigned, DWORD* err) override {
    if (at_ == incoming.size()) {
      *err = kClosed;
      return false;
    }
    const unsigned piece = pieces.empty() ? size : pieces[next_++ % pieces.size()];
    const size_t n = std::min<size_t>({piece, size, incoming.size() - at_});
    std::copy_n(incoming.data() + at_, n, buffer);
    at_ += n;
    *received = static_cast<int>(n);
    return true;
  }
  bool SocketClientConnect(const char*, unsigned, DWORD*, SOCKET_SECURITY_TYPE) override { return false; }
  bool SocketClientDisconnect(DWORD*) override { return true; }
  bool SocketServerInit(WORD, int, DWORD*) override { return false; }
  bool SocketServerDeinit(DWORD*) override { return true; }
  bool SocketServerAccept(ITlssocket**, const char*, const char*, DWORD*, SOCKET_SECURITY_TYPE) override {
    return false;
  }
  bool SocketServerDisconnect(DWORD*) override { return true; }
  bool SocketGetHostName(char*) override { return false; }
  bool SocketGetHostIP(char*, unsigned) override { return false; }

 private:
  size_t at_ = 0;
  size_t next_ = 0;
};

struct Channel {
  explicit Channel(BYTE terminator) { FUZZ_CHECK(CreateIMsgchannelObj(terminator, &object), "no channel"); }
  ~Channel() { DeleteIMsgchannelObj(object); }
  IMsgchannel* object = nullptr;
};

std::vector<unsigned> Pieces(FuzzedDataProvider& in) {
  std::vector<unsigned> pieces(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& p : pieces) p = in.ConsumeIntegralInRange<unsigned>(1, 5000);
  return pieces;
}

// Messages sent through one channel come out of another equal, one by one.
void CheckRoundTrip(FuzzedDataProvider& in, BYTE terminator) {
  std::vector<std::string> messages(in.ConsumeIntegralInRange<size_t>(1, 6));
  size_t longest = 0;
  for (auto& m : messages) {
    m = in.ConsumeRandomLengthString(6000);
    m.erase(std::remove(m.begin(), m.end(), static_cast<char>(terminator)), m.end());
    longest = std::max(longest, m.size());
  }
  FakeSocket socket;
  Channel sender(terminator);
  std::string wire;
  for (const auto& m : messages) {
    int count = -1;
    DWORD err = 0;
    FUZZ_CHECK(sender.object->SendMessage(&socket, m.data(), static_cast<unsigned>(m.size()), 5, &count, &err) &&
                   count == static_cast<int>(m.size() + 1),
               "send failed or miscounted");
    wire += m + static_cast<char>(terminator);
  }
  FUZZ_CHECK(socket.sent == wire, "the wire does not hold the messages and their terminators");

  socket.incoming = socket.sent;
  socket.pieces = Pieces(in);
  Channel receiver(terminator);
  const int size = static_cast<int>(longest + 1 + in.ConsumeIntegralInRange<size_t>(0, 100));
  std::vector<char> buffer(static_cast<size_t>(size));
  for (const auto& m : messages) {
    int length = size;
    DWORD err = 0;
    FUZZ_CHECK(receiver.object->ReceiveMessage(&socket, 5, buffer.data(), &length, &err), "receive failed");
    FUZZ_CHECK(std::string(buffer.data(), static_cast<size_t>(length)) == m + static_cast<char>(terminator),
               "a message came out changed");
  }
  int length = size;
  DWORD err = 0;
  FUZZ_CHECK(!receiver.object->ReceiveMessage(&socket, 5, buffer.data(), &length, &err) && err == kClosed,
             "a message out of nothing");
}

// Any stream, any buffer: what is handed out is the stream's start, framed as promised.
void CheckStream(FuzzedDataProvider& in, BYTE terminator) {
  FakeSocket socket;
  socket.pieces = Pieces(in);
  const int size = in.ConsumeIntegralInRange<int>(1, 9000);
  socket.incoming = in.ConsumeRemainingBytesAsString();
  Channel receiver(terminator);
  std::vector<char> buffer(static_cast<size_t>(size));
  std::string handedOut;
  // Every call that succeeds or overflows hands out at least one byte, so the stream's end comes.
  for (;;) {
    int length = size;
    DWORD err = 0;
    if (receiver.object->ReceiveMessage(&socket, 5, buffer.data(), &length, &err)) {
      FUZZ_CHECK(length >= 1 && length <= size, "a message length outside the buffer");
      const std::string message(buffer.data(), static_cast<size_t>(length));
      FUZZ_CHECK(message.find(static_cast<char>(terminator)) == message.size() - 1,
                 "a message not ended by its "
                 "terminator alone");
      handedOut += message;
    } else if (err == MSGCHANNEL_ERROR_OVERFLOW) {
      const std::string part(buffer.data(), static_cast<size_t>(size));
      FUZZ_CHECK(part.find(static_cast<char>(terminator)) == std::string::npos, "an overflow with a whole message");
      handedOut += part;
    } else {
      FUZZ_CHECK(err == kClosed, "an unexpected error " + std::to_string(err));
      break;
    }
    FUZZ_CHECK(socket.incoming.compare(0, handedOut.size(), handedOut) == 0, "bytes handed out that were not sent");
  }
  // What is left after the stream closed is at most one unterminated piece that never filled the buffer.
  const std::string rest = socket.incoming.substr(std::min(handedOut.size(), socket.incoming.size()));
  FUZZ_CHECK(rest.find(static_cast<char>(terminator)) == std::string::npos, "a whole message was never handed out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const BYTE terminator = in.ConsumeIntegral<BYTE>();
  if (in.ConsumeBool()) {
    CheckRoundTrip(in, terminator);
  } else {
    CheckStream(in, terminator);
  }
  return 0;
}
