#include "comm/serverlink/commutil.h"

#include <cstring>
#include <utility>

#include "agent/core/textconv.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"

namespace {

constexpr size_t kMaxUrlChars = 259;

}  // namespace

int CClientCommUtil::DoCloudCommunication(const std::wstring& path, const CS_CONNECTION_INFO* connection,
                                          const char* body, char** response, int verb, bool toFile,
                                          const char* fileName, AnswerPieceSink sink, CVZInet* kept) {
  SL_INFO("Entry.");
  if (body == nullptr || body[0] == '\0' || path.empty() || connection == nullptr || (!toFile && response == nullptr)) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  const std::string host(connection->csUrl, strnlen(connection->csUrl, sizeof connection->csUrl));
  std::string narrowPath;
  if (host.empty() || !ConvertWideToUTF8Exact(path, narrowPath)) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  const std::string url = "https://" + host + ":" + std::to_string(connection->csPrtNo) + narrowPath;
  // A cut URL would reach another place than the one meant: refuse it instead.
  if (url.size() > kMaxUrlChars) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  CVZInet own;
  CVZInet& inet = kept != nullptr ? *kept : own;
  inet.SetAnswerSink(toFile ? std::move(sink) : AnswerPieceSink{});
  const bool ready = kept != nullptr ? inet.ReuseOrInit(url.c_str(), verb)
                                     : inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, verb);
  if (!ready) {
    inet.CloseAll();
    SL_ERROR("%s failed.", "InitVZInet");
    return SL_ERROR_EXCHANGE_FAILED;
  }
  char* answer = nullptr;
  size_t size = 0;
  if (!inet.SendRequestAndGetResponse(body, toFile, fileName, &answer, &size)) {
    // Whatever state the connection was left in, the next exchange starts afresh.
    inet.CloseAll();
    SL_ERROR("%s failed.", "SendRequestAndGetResponse");
    return SL_ERROR_EXCHANGE_FAILED;
  }
  if (kept != nullptr) {
    inet.CloseRequest();
    inet.SetAnswerSink({});
  } else {
    inet.CloseAll();
  }
  // In memory the transport's buffer already is the terminated text the caller frees: it is handed
  // over as it is. An answer that went to a file leaves no buffer.
  if (!toFile) *response = answer;
  SL_INFO("Exit.");
  return 0;
}

bool CClientCommUtil::EncryptClientData(const std::string& text, std::string* out) {
  SL_INFO("Start");
  if (out == nullptr) return false;
  *out = text;
  SL_INFO("End");
  return true;
}
