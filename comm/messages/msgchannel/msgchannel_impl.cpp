/*
 * Frames messages on a byte stream by ending each with one terminator byte. Sending joins data and
 * terminator and passes them to the caller's socket. Receiving reads the socket in blocks into the
 * channel's own buffer and hands out bytes up to the next terminator; what follows it waits there
 * for the next call. Because of that remainder, a channel that receives must stay with one
 * connection, and calls receiving on it must not overlap.
 */
#include "comm/messages/msgchannel/msgchannel_impl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "comm/messages/msgchannel/msglog.h"

namespace {

// Longer messages are not copied into the log on success.
constexpr int kLoggedMessageLimit = 8000;

}  // namespace

CMsgchannel::CMsgchannel(BYTE terminator) : m_nBuffered(0), m_chTerminator(terminator), m_buffer{} {
  MSGLOG_DEBUG("Called...");
  MSGLOG_DEBUG("Success...");
}

CMsgchannel::~CMsgchannel() {
  MSGLOG_DEBUG("Called...");
  MSGLOG_DEBUG("Success...");
}

// The data is not searched for the terminator. The receiver ends a message at the first one it
// meets, so the data itself must hold none.
bool CMsgchannel::SendMessage(ITlssocket* socket, const void* data, unsigned length, int timeout, int* count,
                              DWORD* err) {
  if (socket == nullptr || data == nullptr || err == nullptr) {
    MSGLOG_ERROR("Invalid Param.");
    if (err) *err = ERROR_INVALID_PARAMETER;
    return false;
  }
  // The message and its terminator leave in one send: on a TLS socket that is one record, not two.
  // A message too long for one call's count goes as before, in two sends.
  if (length < static_cast<unsigned>(INT_MAX)) {
    // At most INT_MAX - 1 data bytes get here, so with the terminator the size still fits the int
    // that SocketSend takes.
    std::string wire;
    wire.reserve(length + 1);
    wire.append(static_cast<const char*>(data), length);
    wire += static_cast<char>(m_chTerminator);
    if (!socket->SocketSend(wire.data(), static_cast<int>(wire.size()), count, static_cast<unsigned>(timeout), err)) {
      MSGLOG_ERROR("SocketSend failed. Err:(%u).", *err);
      return false;
    }
    MSGLOG_DEBUG("Successful...");
    return true;
  }
  if (!socket->SocketSend(static_cast<const char*>(data), static_cast<int>(length), count,
                          static_cast<unsigned>(timeout), err)) {
    MSGLOG_ERROR("SocketSend failed. Err:(%u).", *err);
    return false;
  }
  const char terminator = static_cast<char>(m_chTerminator);
  // The null count keeps this send from overwriting the count of the data, which is raised by one
  // afterwards.
  if (!socket->SocketSend(&terminator, 1, nullptr, static_cast<unsigned>(timeout), err)) {
    MSGLOG_ERROR("SocketSend failed. Err: (%u).", *err);
    return false;
  }
  if (count) *count += 1;
  MSGLOG_DEBUG("Successful...");
  return true;
}

// Hands out one piece, ending at a terminator, at the end of the buffered bytes or at `maximum`,
// whichever comes first. The socket is read only when nothing is buffered, so a message already
// held is delivered without waiting.
bool CMsgchannel::ReceiveBuffer(ITlssocket* socket, int timeout, char* destination, int maximum, int* taken,
                                DWORD* err) {
  if (destination == nullptr || err == nullptr) {
    MSGLOG_ERROR("Invalid Param.");
    return false;
  }
  if (m_nBuffered == 0) {
    if (socket == nullptr) {
      MSGLOG_ERROR("Invalid Param.");
      *err = ERROR_INVALID_PARAMETER;
      return false;
    }
    int received = 0;
    m_nStart = 0;
    if (!socket->SocketReceive(reinterpret_cast<char*>(m_buffer), kBufferSize, &received,
                               static_cast<unsigned>(timeout), err)) {
      MSGLOG_ERROR("SocketReceive returned FALSE.");
      return false;
    }
    m_nBuffered = std::clamp(received, 0, kBufferSize);
  }
  const BYTE* start = m_buffer + m_nStart;
  // The search stops at the caller's room: with "ab\n" buffered and a maximum of 2, "ab" is taken
  // and the terminator stays for the next call.
  int available = std::clamp(maximum, 0, m_nBuffered);
  const BYTE* end = std::find(start, start + available, m_chTerminator);
  if (end != start + available) {
    *taken = static_cast<int>(end - start) + 1;
  } else {
    MSGLOG_DEBUG("End of Message Not Found.");
    *taken = available;
  }
  std::memcpy(destination, start, static_cast<size_t>(*taken));
  // With "ab\ncd\n" read at once, the first call takes 3 bytes and leaves m_nBuffered and m_nStart
  // at 3; the second takes the other 3 and both return to 0.
  m_nBuffered -= *taken;
  m_nStart = m_nBuffered == 0 ? 0 : m_nStart + *taken;
  MSGLOG_DEBUG("Successful.");
  return true;
}

bool CMsgchannel::ReceiveMessage(ITlssocket* socket, int timeout, char* buffer, int* length, DWORD* err) {
  if (buffer == nullptr || length == nullptr || err == nullptr) {
    MSGLOG_ERROR("Invalid Param.");
    return false;
  }
  const int size = *length;
  int taken = 0;
  MSGLOG_DEBUG("Before ReceiveBuffer.");
  if (!ReceiveBuffer(socket, timeout, buffer, size, &taken, err)) {
    MSGLOG_ERROR("ReceiveBuffer failed. Err: (%u).", *err);
    return false;
  }
  int offset = taken;
  // The test on `taken` matters when a piece is empty: buffer[offset - 1] would then be an old
  // byte, or lie before the buffer.
  auto chunkEndsMessage = [&] { return taken > 0 && static_cast<BYTE>(buffer[offset - 1]) == m_chTerminator; };
  while (offset < size) {
    if (chunkEndsMessage()) {
      // The message is logged by its length: it need not hold a zero byte.
      if (offset < kLoggedMessageLimit) MSGLOG_DEBUG("%.*s", offset, buffer);
      MSGLOG_DEBUG("Successful(1).");
      *length = offset;
      return true;
    }
    MSGLOG_DEBUG("Before ReceiveBuffer");
    if (!ReceiveBuffer(socket, timeout, buffer + offset, size - offset, &taken, err)) {
      MSGLOG_ERROR("ReceiveBuffer failed. Err: (%u).", *err);
      return false;
    }
    offset += taken;
  }
  // Reached when the buffer is full. With a size of 3, "ab\n" is a whole message, while "abc\n"
  // overflows: "abc" is in the buffer, *length is unchanged, and the next call starts at the
  // terminator left behind.
  if (chunkEndsMessage()) {
    // Messages may carry what the log must not keep by default: like every message, this one is
    // logged at debug level only.
    if (offset < kLoggedMessageLimit) MSGLOG_DEBUG("%.*s", offset, buffer);
    MSGLOG_DEBUG("Successful(2).");
    *length = offset;
    return true;
  }
  *err = MSGCHANNEL_ERROR_OVERFLOW;
  MSGLOG_ERROR("Buffer overflow. Err: (%u).", *err);
  return false;
}
