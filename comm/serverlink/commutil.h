// One complete exchange with the management server for the client objects: the URL
// "https://" + host + ":" + port + path from the connection record, the body sent, the answer back.
#pragma once

#include <string>

#include "comm/serverlink/serverlink.h"
#include "comm/serverlink/vzinet.h"

class CClientCommUtil {
 public:
  // 0 on success, SL_ERROR_INVALID_INPUT (no body, no path, no host, a URL past 259 characters) or
  // SL_ERROR_EXCHANGE_FAILED. In memory mode *response gets a malloc'd terminated text the caller
  // frees; with the to-file flag the answer goes to the named file and *response is untouched, and
  // each piece written there also goes to `sink` when one is given. With `kept`, the exchange goes
  // on the session and connection kept there from the last one (see CVZInet::ReuseOrInit), which
  // stay for the next unless this one failed.
  static int DoCloudCommunication(const std::wstring& path, const CS_CONNECTION_INFO* connection, const char* body,
                                  char** response, int verb, bool toFile = false, const char* fileName = nullptr,
                                  AnswerPieceSink sink = {}, CVZInet* kept = nullptr);
  // The relay wrapper passes its payload through this; the text comes back unchanged.
  static bool EncryptClientData(const std::string& text, std::string* out);
};
