// The 1551-byte file form of CLIENT_PROXY_SETTINGS: little-endian, texts as UTF-16 at the offsets of
// agentutil.h, written and read field by field.
#pragma once

#include <array>
#include <cstddef>

#include "support/agentutil/agentutil.h"

namespace agentutil {

using ProxyImage = std::array<unsigned char, CLIENT_PROXY_RECORD_SIZE>;

// False when a text has no terminator within its field or does not fit it as UTF-16.
bool EncodeProxyRecord(const CLIENT_PROXY_SETTINGS& record, ProxyImage& image);
// False when a text is not valid UTF-16. The whole record is replaced: unused characters are 0.
bool DecodeProxyRecord(const ProxyImage& image, CLIENT_PROXY_SETTINGS& record);

// The older stored form exchanges the two 4-bit halves of every byte; the same call turns it back.
void SwapNibbles(unsigned char* bytes, size_t count);

}  // namespace agentutil
