// The tenant file `clagnt.dat` in the agent's root folder: what the management server knows about
// the tenant and group the machine is enrolled into. One line of base64 text of the Blowfish-ECB
// cipher (PKCS#5 padding) of the compact JSON text of one object. The file key is kept enciphered
// under the agent's string key (stringkey.h) and deciphered at each use.
//
// The installer-side programs parse the file into TENANT_CLIENT_INFO and write it back from it;
// the core reads values by key through CTenantInfo, the one process-wide holder of the parsed file.
// Nothing here logs: the file holds the tenant's secrets (package and proxy passwords).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/wintypes.h"

constexpr const char* TENANT_INFO_TENANT_ID = "tenantId";
constexpr const char* TENANT_INFO_PROXY_SERVER = "proxyServer";
constexpr const char* TENANT_INFO_PROXY_PORT = "proxyPort";
constexpr const char* TENANT_INFO_PROXY_USER = "proxyUserName";
constexpr const char* TENANT_INFO_PROXY_PASS = "proxyPassword";
constexpr const char* TENANT_INFO_CLIENT_LOCALE = "locale";

constexpr wchar_t kTenantFileName[] = L"clagnt.dat";
// Readers read at most this much; writers produce less (base64 text and terminator fit in it).
constexpr DWORD kTenantFileBufferSize = 2048;

// Kept in memory only (each program parses the file itself), so its fields keep their natural
// alignment: the wide texts are wchar_t arrays here and could not match a packed UTF-16 layout.
struct TENANT_CLIENT_INFO {
  char szTenantId[40];
  BYTE bIsValidityPresent;    // 1 when a non-zero validity was read
  int64_t llValiditySeconds;  // "validityPeriod" is in milliseconds in the file
  BYTE bIsPasswordPresent;
  char szPassword[100];
  wchar_t wszBuildURL[2084];
  wchar_t wszCdnURL[2084];
  wchar_t wszClientInstallationPath[MAX_PATH];
  BYTE bIsProxySet;
  wchar_t wszProxyServer[MAX_PATH];
  WORD wProxyPort;
  wchar_t wszProxyUserName[MAX_PATH];
  wchar_t wszProxyPassword[MAX_PATH];
  char szGroupId[40];
  char szGroupName[MAX_PATH];
  WORD wClientDefaultHeartBeatInterval;  // minutes
  char szLocale[6];
  BYTE bIsPTPEnable;
};

// Base64 text -> JSON text (zero-terminated in `output`). `lengthRead` only has to be non-zero: the
// text's own length counts.
bool DecodeDecryptTenantInfo(const char* base64, DWORD lengthRead, char* output, DWORD outputSize);
// JSON text -> base64 text in a zero-filled `output`; fails, writing nothing, when the text and its
// terminator would not fit.
bool EncryptEncodeTenantInfo(const char* text, char* output, DWORD outputSize);
// Replaces the file with `length` bytes, through the writers' rewrite (platform/base/file_rewrite.h):
// the file holds either the old or the new content whole, never a part, and is readable by its
// owner only.
bool WriteTenantInfoFile(const wchar_t* path, const char* data, DWORD length);
// Changes the file under the writers' lock, so that no other writer's change is lost between the
// read and the write: `change` gets the file's JSON text and gives the new one, or false to leave
// the file as it is. Fails, changing nothing, for a file that is missing or cannot be read, or a
// new text that does not fit the file.
using TenantTextChange = std::function<bool(const char* json, std::string& newJson)>;
bool UpdateTenantInfoFile(const wchar_t* path, const TenantTextChange& change);
// The file's JSON text. Fails for a missing, empty, over-long (2048 bytes or more: no writer makes
// such a file) or undecipherable file.
bool ReadTenantClientInfo(const wchar_t* path, char* output, DWORD outputSize);

void InitTenantClientInfo(TENANT_CLIENT_INFO* info);
// Fills the record from the file's JSON text; false when a rule of the record fails (a required
// member missing, a text too long for its field or, for the narrow texts, not UTF-8).
bool ParseTenantClientInfo(const char* json, TENANT_CLIENT_INFO* info);
// Overwrites the record's members in the file at `path`, keeping every other member. A file that
// cannot be read or parsed is left as it is, and so is the file when the record holds a text that
// is not UTF-8 or the new file would not parse back into a record.
bool WriteTenantClientInfo(const TENANT_CLIENT_INFO* info, const wchar_t* path);

// The process-wide holder of the parsed tenant file. Callers take a reference with getInstance,
// read values and give the reference back with releaseInstance; the last release destroys the
// instance, so the next getInstance reads the file again. Every operation may run on any thread.
class CTenantInfo {
 public:
  // With populate 1 a new instance reads the file and is not kept when that fails (null).
  static CTenantInfo* getInstance(int populate);
  static void releaseInstance();

  // (Re)reads the file from `folder` (ending in a backslash) or, for null, the agent's root folder.
  bool PopulateTenantInfo(const wchar_t* folder);

  // Values by member name, each allocated with calloc for the caller to free.
  bool GetTenantInfoOfGivenKey(const char* name, char** value);
  bool GetTenantInfoOfGivenKey(const char* name, bool** value);
  bool GetTenantInfoOfGivenKey(const char* name, int** value);

  // A copy of the parsed object, and its replacement (after the file was rewritten with it).
  Json::Value GetTenantObject();
  void SetTenantObject(const Json::Value& object);

  // Replaces the file in the root folder with `object`. When that fails and an instance exists, the
  // instance's object is written back so that the file keeps its last good content.
  static bool UpdateJSONToFile(Json::Value object);
  // Writes the instance's object to the file it was read from.
  bool SaveToFile();

 private:
  CTenantInfo() = default;

  Json::Value m_jsonTenantInfo;
  wchar_t m_wszFilePath[MAX_PATH] = {};
};
