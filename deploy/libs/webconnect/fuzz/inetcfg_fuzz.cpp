// libFuzzer target for what webconnect takes from outside: a URL (the calls' own parse) and the
// proxy settings record of "inet.cfg". Properties:
//  - a URL that parses has a server (a file URL: a path) and a port, and an HTTP object that
//    starts with "/";
//  - a record image decodes to texts of at most 259 characters, and encodes and decodes back to
//    the same record; scrambling its password area and unscrambling gives back the same bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "deploy/libs/webconnect/inetconfig.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/textconv.h"
#include "platform/testing/fuzz/fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::wstring url = plat::Utf8ToWideLossy(bytes.substr(0, 3000));
  webconnect::ParsedUrl parsed;
  if (webconnect::ParseUrl(url.c_str(), parsed)) {
    if (parsed.service == webconnect::kServiceFile) {
      FUZZ_CHECK(!parsed.object.empty(), "a file URL without a path");
    } else {
      FUZZ_CHECK(!parsed.server.empty(), "a URL without a server");
      FUZZ_CHECK(parsed.port != 0, "a URL without a port");
      FUZZ_CHECK(!parsed.object.empty() && parsed.object[0] == L'/', "an object without its slash");
    }
  }

  InetConfigRecord image{};
  std::memcpy(image.bytes, data, size < sizeof image.bytes ? size : sizeof image.bytes);
  webconnect::InetConfig config;
  webconnect::DecodeRecord(image, config);
  FUZZ_CHECK(config.server.size() <= webconnect::kRecordTextChars, "a server text past its field");
  FUZZ_CHECK(config.user.size() <= webconnect::kRecordTextChars, "a user text past its field");
  FUZZ_CHECK(config.password.size() <= webconnect::kRecordTextChars, "a password past its field");
  InetConfigRecord encoded{};
  if (webconnect::EncodeRecord(config, encoded)) {
    webconnect::InetConfig again;
    webconnect::DecodeRecord(encoded, again);
    FUZZ_CHECK(again.useProxy == config.useProxy && again.type == config.type && again.port == config.port &&
                   again.server == config.server && again.user == config.user && again.password == config.password,
               "a record changes in a round trip");
  }
  InetConfigRecord scrambled = image;
  webconnect::ScramblePassword(scrambled);
  webconnect::UnscramblePassword(scrambled);
  FUZZ_CHECK(std::memcmp(scrambled.bytes, image.bytes, sizeof image.bytes) == 0, "unscrambling loses bytes");
  return 0;
}
