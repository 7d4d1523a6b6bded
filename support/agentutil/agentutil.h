// agentutil: the agent's folders, settings files, start-up options, identity, proxy file and state
// settings (the client database has its own header, clientdb/clientdb.h).
//
// The root folder comes from the App Paths entry of the installed version's agentsvc.exe and is
// the one value kept for the life of the process. Every other value is read from its settings file
// at every call, so a value written by one process is seen by the next call of any other:
//   `ovraconf.ini` and `ovraadv.ini` in the configuration folder (root folder + "config\"),
//   `clntdata.ini` in the agent's data folder of the All Users profile,
//   `acclpxst.dat` (the proxy record, protected for this machine) in the root folder.
//
// Paths are wide texts of at most 260 characters with the terminator; sizes of wide buffers count
// characters, of narrow buffers bytes. Narrow texts are in the ANSI code page (UTF-8 here). Every
// export answers false (or its stated failure value) instead of raising, and writes nothing past a
// buffer it was given.
#pragma once

#include "platform/wintypes.h"

#define AGENTUTIL_API extern "C" __attribute__((visibility("default")))

// ---- Records ----

// Records that only cross between modules in memory keep the compiler's natural alignment: every
// module is built with this header, and none of them is ever stored or sent as raw bytes.

// The start-up options of the service, handed field by field to the core.
struct CLIENT_AGENT_STARTUP_OPTIONS {
  WCHAR szCertFile[MAX_PATH];  // configuration folder + certfilepath; SSL and TLS modes only
  WCHAR szKeyFile[MAX_PATH];   // configuration folder + keyfilepath; SSL and TLS modes only
  WCHAR szServerName[20];      // server, at most 19 characters
  char szServerIP[MAX_PATH];   // server_ip
  WORD wServerPort;            // serverport, 0 when not set
  WORD wWebServerPort;         // WEBSERVER_PORT, 0 when not set
  WORD wClientPort;            // clientport (62102)
  WORD wLastClientPort;        // clientport + clientportrange, summed in 16 bits
  INT nCommTimeout;            // commtimeout (0)
  INT nCommTimeout2;           // the same value again
  INT nInitMsgSize;            // initmsgsize (64000)
  DWORD dwQueueSize;           // commqueuesize (500), low 16 bits
  DWORD dwThreadCount;         // commthrdcnt (5), low 16 bits
  BYTE bSSLEnabled;            // SSL_ENABLED
  INT nConnectionMode;         // CONNECTION_MODE_*
};

#define CONNECTION_MODE_NORMAL 0
#define CONNECTION_MODE_SSL 1
#define CONNECTION_MODE_TLS 2

// The proxy record. In the file it is 1551 bytes, little-endian, the texts as UTF-16 (see
// CLIENT_PROXY_RECORD_SIZE and the offsets below); in memory the texts are WCHAR arrays.
// Writers zero the whole record before filling it.
struct CLIENT_PROXY_SETTINGS {
  BYTE bProxyInUse;  // 1 = use the proxy; anything else = no proxy
  BYTE bReserved1;
  WCHAR szProxyServer[260];  // host name or address
  INT nProxyPort;
  WCHAR szProxyUser[256];
  WCHAR szProxyPassword[256];
  BYTE bReserved2;
};

#define CLIENT_PROXY_RECORD_SIZE 1551u
#define CLIENT_PROXY_OFFSET_SERVER 2u
#define CLIENT_PROXY_OFFSET_PORT 522u
#define CLIENT_PROXY_OFFSET_USER 526u
#define CLIENT_PROXY_OFFSET_PASSWORD 1038u
#define CLIENT_PROXY_OFFSET_RESERVED2 1550u

// The upgrade data of an upgrade command ([DATA_FOR_UPGRADE] of clntdata.ini).
struct CLIENT_AGENT_GLOBAL_INFO {
  char szClientGUID[100];  // bit 0
  INT nType;               // bit 1: written "1" when 1, else "2"
  char szOldVersion[260];  // bit 2
  char szNewVersion[260];  // bit 3
  WCHAR szCAFromCDN[260];  // bit 4
  WCHAR szAVFromCDN[260];  // bit 5
  WCHAR szUAFromCDN[260];  // bit 6
  WCHAR szCAFromUA[260];   // bit 7
  WCHAR szAVFromUA[260];   // bit 8
  WCHAR szUAFromUA[260];   // bit 9
  WCHAR szCAFromSer[260];  // bit 10
  WCHAR szAVFromSer[260];  // bit 11
  WCHAR szUAFromSer[260];  // bit 12
};

// Selector bits of the global-info exports: bit n has the value 2 to the power n.
#define GLOBAL_INFO_ALL_FIELDS 0x1FFFu

// The client's persistent installation data.
struct CLIENT_AGENT_PERSISTENT_INFO {
  char clientgrpguid[100];  // group GUID, narrow
  BYTE clientdlpstatus;     // 1 = on
  INT clntinstnetwk;        // installer-network value
  WCHAR server_ip[260];     // server address
};

// What-flags of the persistent information.
#define PERSISTENT_INFO_GROUP_GUID 0x1u
#define PERSISTENT_INFO_DLP_STATUS 0x2u
#define PERSISTENT_INFO_INST_NETWORK 0x4u
#define PERSISTENT_INFO_SERVER_IP 0x8u

// The result of the last service-pack or upgrade command ([UPGRD_RESULT_INFO]).
struct UPGRD_CMD_INFO {
  INT UPActLog;         // action-log number; -1 in a new record
  char UPCMDGUID[260];  // command GUID, narrow
};

// Install settings of ovraconf.ini.
struct CLIENT_INSTALL_SETTINGS {
  INT nInstNetwork;  // clntinstnetwk
  WORD wPullFreq;    // clntpullfreq
};

// ---- Folders and the settings files' general exports ----

// The root folder with its trailing backslash. `size` counts characters.
AGENTUTIL_API bool GetClientAgentRootDir(wchar_t* buffer, DWORD size);
// Root folder + "config\" (not created).
AGENTUTIL_API bool GetClientAgentConfigDir(wchar_t* buffer, DWORD size);
// Root folder + "eventlog\" (created when missing).
AGENTUTIL_API bool GetClientAgentEventLogDir(wchar_t* buffer, DWORD size);
// Root folder + "temp\" (not created).
AGENTUTIL_API bool GetClientAgentTempDir(wchar_t* buffer, DWORD size);
// The folder of the calling program, with its trailing backslash; the buffer holds 260 characters.
AGENTUTIL_API bool GetModulePathW(wchar_t* buffer);
// Hands the log settings of ovraconf.ini to tracelog (SetEventLoggerOptions).
AGENTUTIL_API bool SetClientAgentLogOptions();
// The restart counter: with reset 1 arms it with `restartcnt`; otherwise counts one restart down,
// refusing (and re-arming) when none is left.
AGENTUTIL_API bool GetAndSetRestartCount(BOOL reset);

// ---- Start-up options ----

// Fills the caller's zero-filled record. False for a missing or invalid SSL_ENABLED and, in SSL
// and TLS modes, a missing certificate or key file name; fields filled before keep their values.
AGENTUTIL_API bool GetClientAgentStartUpOptions(CLIENT_AGENT_STARTUP_OPTIONS* options);
// rp_task_thread_count of [KVX_CLOUD_SETTING_SECTION] (5).
AGENTUTIL_API bool GetClientCloudStartUpOptions(WORD* taskThreadCount);
// Writes server_ip and then server.
AGENTUTIL_API bool SetClientAgentServerIPAddressAndName(const char* serverAddress, const wchar_t* serverName);

// ---- Client identity ----

// The deciphered client GUID / device id, zero-terminated.
AGENTUTIL_API bool GetClientGUID(char* out, int outSize);
AGENTUTIL_API bool GetClientUDI(char* out, int outSize);
// The stored (enciphered, base64) client GUID text as it is; empty when there is none.
AGENTUTIL_API bool GetClientGUIDText(char* out, int outSize);
// Enciphers and stores a text of at most 191 characters.
AGENTUTIL_API bool SetClientGUID(const char* guid);
AGENTUTIL_API bool SetClientUDI(const char* udi);
// The stored client GUID text of another installation. `folder` is extended in place to that
// installation's ovraconf.ini and must hold it within `folderCapacity` characters.
AGENTUTIL_API bool GetClientGUIDFromPath(wchar_t* folder, DWORD folderCapacity, char* out, int outSize);
// The same, deciphered.
AGENTUTIL_API bool GetClientGUIDFromPathDecrypted(wchar_t* folder, DWORD folderCapacity, char* out, int outSize);
// The base64 text of the Blowfish encipherment, under the caller's key, of the JSON text
// {"pgval":"<pgval>", "cgval":"<cgval>"} (with the time-stamp flag also "tstamp":<seconds since
// 1970, UTC>).
AGENTUTIL_API bool GenerateCipher(const char* pgval, const char* cgval, const BYTE* key, int keyLength, char* out,
                                  int outSize, BOOL withTimestamp);
// The base64 text of the tenant id enciphered under the tenant-id key.
AGENTUTIL_API bool EncryptTenantId(const char* tenantId, char* out, int outSize);
// The hardware address of the first adapter as "XX:XX:XX:XX:XX:XX".
AGENTUTIL_API bool getMAC(char* out, int outSize);

// ---- Proxy file ----

AGENTUTIL_API bool WriteProxySettings(const CLIENT_PROXY_SETTINGS* settings);
// The caller's record changes only on success.
AGENTUTIL_API bool ReadProxySettings(CLIENT_PROXY_SETTINGS* settings);

// ---- State settings ----

AGENTUTIL_API bool GetClientSpecialDatVersion(WORD* major, WORD* minor);
AGENTUTIL_API bool GetClientUpgradeType(BYTE* type);
AGENTUTIL_API bool GetIsAVBuildDownloaded(BYTE* downloaded);
AGENTUTIL_API bool GetAVDownloadUrlSrc(int* source);
AGENTUTIL_API bool GetWebServerPort(WORD* port);
AGENTUTIL_API bool GetMaxPeerRetry(int* count);
AGENTUTIL_API bool GetgetURLReducedClientHBValue(int* value);
AGENTUTIL_API bool GetgetURLReducedClientHBMaxCount(int* count);
AGENTUTIL_API int GetAVUpgradeStatus();
AGENTUTIL_API bool GetIsWebServerInstalled(BYTE* enabled);
AGENTUTIL_API bool GetPTPStatus(BYTE* status);
AGENTUTIL_API bool GetClientConnectionStatus(int* status);
AGENTUTIL_API bool GetWebVirtualDirectoryNameW(wchar_t* name, DWORD characters);
AGENTUTIL_API bool GetRebootOnRedirValue(BYTE* reboot);

AGENTUTIL_API bool SetClientSpecialDatVersion(WORD major, WORD minor);
AGENTUTIL_API bool SetClientUpgradeType(BYTE type);
AGENTUTIL_API bool SetIsAVBuildDownloaded(BYTE downloaded);
AGENTUTIL_API bool SetWebServerUrlChangeValue(BYTE changed);
AGENTUTIL_API bool SetPTPStatus(BYTE status);
AGENTUTIL_API bool SetClientConnectionStatus(int status);
AGENTUTIL_API bool SetLastConnectedTime(const LONGLONG* time);
AGENTUTIL_API bool SetLastRPErrorCode(int code);
AGENTUTIL_API bool SetRebootOnRedirValue(BYTE reboot);

// Asset tag of [CA_MISC]: mode 0 writes the name and the status, 1 reads both, 2 writes the status.
#define ASSET_TAG_WRITE 0
#define ASSET_TAG_READ 1
#define ASSET_TAG_WRITE_STATUS 2
AGENTUTIL_API bool GetOrSetAssetTagName(wchar_t* tagName, DWORD tagCharacters, int* assetStatus, int mode);
// String 107 of agentres.dll in the root folder, as a number (1 when it has none).
AGENTUTIL_API bool GetClientLanguageId(DWORD* languageId);
AGENTUTIL_API bool ReadClientInstallSettings(CLIENT_INSTALL_SETTINGS* settings);
// A null iniFile means clntdata.ini; callers pass the section "DATA_FOR_UPGRADE".
AGENTUTIL_API bool SetClientAgentGlobalInfoToINI(const wchar_t* iniFile, const wchar_t* section, DWORD selector,
                                                 const CLIENT_AGENT_GLOBAL_INFO* info);
AGENTUTIL_API bool GetClientAgentGlobalInfoFromINI(const wchar_t* iniFile, const wchar_t* section, DWORD selector,
                                                   CLIENT_AGENT_GLOBAL_INFO* info);
AGENTUTIL_API bool SetUpgrdCmdInfoToINI(const wchar_t* iniFile, const UPGRD_CMD_INFO* result);
