/*
 * Converts proxy settings between the struct and a fixed-size byte image. Numbers are built byte
 * by byte and texts are converted through UTF-16, so the image does not depend on struct padding,
 * byte order or the width of wchar_t. The three texts are handled in the same order both ways, and
 * the first bad one ends the call with the output partly filled.
 */
#include "support/agentutil/proxy_record.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "support/agentutil/settings.h"

namespace agentutil {
namespace {

template <size_t N>
bool EncodeText(const WCHAR (&field)[N], unsigned char* at) {
  const size_t length = FieldLength(field, N);
  std::string utf16;
  // The 2 is for the terminator. Where wchar_t is wider than 16 bits, one character can take two
  // UTF-16 units, so a text that fits the field may still not fit here.
  if (length == N || !ConvertWideToUTF16LE(std::wstring_view(field, length), utf16) || utf16.size() + 2 > 2 * N) {
    return false;
  }
  std::memcpy(at, utf16.data(), utf16.size());  // the rest of the field stays zero
  return true;
}

template <size_t N>
bool DecodeText(const unsigned char* at, WCHAR (&field)[N]) {
  size_t units = 0;
  while (units < N && (at[2 * units] != 0 || at[2 * units + 1] != 0)) ++units;
  std::wstring text;
  if (!ConvertUTF16LEToWide(std::string_view(reinterpret_cast<const char*>(at), 2 * units), text) ||
      text.size() + 1 > N) {
    return false;
  }
  std::wmemset(field, L'\0', N);
  text.copy(field, text.size());
  return true;
}

}  // namespace

bool EncodeProxyRecord(const CLIENT_PROXY_SETTINGS& record, ProxyImage& image) {
  image.fill(0);
  image[0] = record.bProxyInUse;
  image[1] = record.bReserved1;
  const auto port = static_cast<uint32_t>(record.nProxyPort);
  // Lowest byte first: port 8080 (0x1F90) is stored as 90 1F 00 00.
  for (int i = 0; i < 4; ++i) image[CLIENT_PROXY_OFFSET_PORT + i] = static_cast<unsigned char>(port >> (8 * i));
  image[CLIENT_PROXY_OFFSET_RESERVED2] = record.bReserved2;
  return EncodeText(record.szProxyServer, image.data() + CLIENT_PROXY_OFFSET_SERVER) &&
         EncodeText(record.szProxyUser, image.data() + CLIENT_PROXY_OFFSET_USER) &&
         EncodeText(record.szProxyPassword, image.data() + CLIENT_PROXY_OFFSET_PASSWORD);
}

bool DecodeProxyRecord(const ProxyImage& image, CLIENT_PROXY_SETTINGS& record) {
  record.bProxyInUse = image[0];
  record.bReserved1 = image[1];
  uint32_t port = 0;
  // The cast comes before the shift so that the top byte does not run into the sign bit of an int.
  for (int i = 0; i < 4; ++i) port |= static_cast<uint32_t>(image[CLIENT_PROXY_OFFSET_PORT + i]) << (8 * i);
  record.nProxyPort = static_cast<INT>(port);
  record.bReserved2 = image[CLIENT_PROXY_OFFSET_RESERVED2];
  return DecodeText(image.data() + CLIENT_PROXY_OFFSET_SERVER, record.szProxyServer) &&
         DecodeText(image.data() + CLIENT_PROXY_OFFSET_USER, record.szProxyUser) &&
         DecodeText(image.data() + CLIENT_PROXY_OFFSET_PASSWORD, record.szProxyPassword);
}

// 0x3A becomes 0xA3, and a second pass gives 0x3A again.
void SwapNibbles(unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((bytes[i] << 4) | (bytes[i] >> 4));
}

}  // namespace agentutil
