// The proxy settings record in memory, its 1564-byte image, and the dialog's file "inet.cfg".
#pragma once

#include <string>

#include "deploy/libs/webconnect/webconnect.h"

namespace webconnect {

inline constexpr size_t kRecordTextChars = 259;

struct InetConfig {
  BYTE useProxy = 0;
  BYTE type = 0;  // 0 HTTP proxy, 1 SOCKS 4, 2 SOCKS 5
  std::wstring server;
  WORD port = 0;
  std::wstring user;
  std::wstring password;

  InetConfig() = default;
  InetConfig(const InetConfig&) = default;
  InetConfig& operator=(const InetConfig&) = default;
  ~InetConfig() { Clear(); }
  void Clear();
};

inline constexpr BYTE kTypeSocks5 = 2;  // the type without user name and password

// The record's image; false when a text is longer than 259 characters (the image is then cleared).
bool EncodeRecord(const InetConfig& config, InetConfigRecord& record);
// The record from its image; texts end at their terminator or at their field's end.
void DecodeRecord(const InetConfigRecord& record, InetConfig& config);

// The password area's units, scrambled as older files keep them (types other than SOCKS 5).
void ScramblePassword(InetConfigRecord& record);
void UnscramblePassword(InetConfigRecord& record);

// "inet.cfg" at `ansiPath`. A record with a password is kept sealed in machine scope (a file of
// any size but 1564 bytes); one without is the plain 1564-byte image (with an empty password the
// scrambled area is zeros, so a cleared record is 1564 zero bytes). Older plain files, whose
// password is only scrambled, are read as they are and sealed at the next save.
// Load: a missing file is created holding the cleared record; false for a file that cannot be read,
// is short or does not open (the record is then cleared).
bool LoadConfigFile(const std::string& ansiPath, InetConfig& config);
bool SaveConfigFile(const std::string& ansiPath, const InetConfig& config);

}  // namespace webconnect
