#include "comm/serverlink/commutil.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "platform/base/textconv.h"

namespace {

constexpr size_t kMaxUrlChars = 259;

}  // namespace

int CClientCommUtil::DoCloudCommunication(const std::wstring& path, const CS_CONNECTION_INFO* connection,
                                          const char* body, char** response, int verb, bool toFile,
                                          const char* fileName, AnswerPieceSink sink) {
  SL_INFO("Entry.");
  if (body == nullptr || body[0] == '\0' || path.empty() || connection == nullptr ||
      (!toFile && response == nullptr)) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  const std::string host(connection->csUrl, strnlen(connection->csUrl, sizeof connection->csUrl));
  std::string narrowPath;
  if (host.empty() || !plat::WideToUtf8(path, narrowPath)) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  const std::string url = "https://" + host + ":" + std::to_string(connection->csPrtNo) + narrowPath;
  // A cut URL would reach another place than the one meant: refuse it instead.
  if (url.size() > kMaxUrlChars) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  CVZInet inet;
  if (toFile) inet.SetAnswerSink(std::move(sink));
  if (!inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, verb)) {
    SL_ERROR("%s failed.", "InitVZInet");
    return SL_ERROR_EXCHANGE_FAILED;
  }
  char* answer = nullptr;
  size_t size = 0;
  if (!inet.SendRequestAndGetResponse(body, toFile, fileName, &answer, &size)) {
    inet.CloseAll();
    SL_ERROR("%s failed.", "SendRequestAndGetResponse");
    return SL_ERROR_EXCHANGE_FAILED;
  }
  if (!toFile) {
    const size_t length = size > 0 ? size - 1 : 0;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
      std::free(answer);
      return SL_ERROR_EXCHANGE_FAILED;
    }
    std::memcpy(copy, answer, length);
    copy[length] = '\0';
    *response = copy;
  }
  inet.CloseAll();
  std::free(answer);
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
