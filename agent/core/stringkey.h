// The key of EncryptEncodeString and DecodeDecryptString. It used to be built in; it is now a
// setting of the agent whose default is that same value, so nothing changes where it is not set:
// key `stringcipherkey` of the advanced settings (see advsetting.h). Both sides of every value
// enciphered under it must agree, so it is changed only together with all of them.
#pragma once

#include <string>

constexpr char kDefaultStringKey[] = "6937";
constexpr wchar_t kStringKeyName[] = L"stringcipherkey";

// The key in force (its UTF-8 bytes): the setting when it is present and not empty, else
// kDefaultStringKey. Read on every call, as every setting of the agent is.
std::string StringCipherKey();
