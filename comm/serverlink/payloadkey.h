// The key of the enciphered texts of uploads and downloads in parts. It used to be built in; it is
// now a setting whose default is that same value, so nothing changes where it is not set: key
// `transferkey` of the advanced settings (ovraadv.ini). The server enciphers and deciphers with the
// same key, so it is changed only together with the server's.
#pragma once

#include <string>

inline constexpr wchar_t kPayloadKeyName[] = L"transferkey";

// The key in force (its UTF-8 bytes): the setting when present and not empty, else `fallback`
// (the client's own key). Read on every call, as every setting of the agent is.
std::string PayloadCipherKey(const std::string& fallback);
