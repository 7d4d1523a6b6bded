// CMsgchannel: the one implementation of IMsgchannel.
#pragma once

#include "comm/messages/msgchannel/msgchannel.h"

class CMsgchannel : public IMsgchannel {
 public:
  static constexpr int kBufferSize = 4096;

  explicit CMsgchannel(BYTE terminator);
  ~CMsgchannel() override;
  CMsgchannel(const CMsgchannel&) = delete;
  CMsgchannel& operator=(const CMsgchannel&) = delete;

  bool SendMessage(ITlssocket* socket, const void* data, unsigned length, int timeout, int* count, DWORD* err) override;
  bool ReceiveMessage(ITlssocket* socket, int timeout, char* buffer, int* length, DWORD* err) override;

 private:
  // Hands out buffered bytes up to and including the next terminator, at most `maximum` of them,
  // reading once from the socket when nothing is buffered.
  bool ReceiveBuffer(ITlssocket* socket, int timeout, char* destination, int maximum, int* taken, DWORD* err);

  // Bytes waiting in m_buffer from m_nStart on; they belong to the channel, not to a connection,
  // and are handed out on the next receive. Taking bytes moves the start, not the bytes.
  int m_nBuffered;
  int m_nStart = 0;
  BYTE m_chTerminator;
  BYTE m_buffer[kBufferSize];
};
