// The machine's local accounts and the session attached to its console: the parts of the network
// management interface (local groups and their members, a user's information of level 3) and of
// the terminal services (the console session's user) that the agent reads.
//
// They come from the layer's keys in the registry store (tests write them; a machine without them
// has no console session and no local groups), under HKEY_LOCAL_MACHINE\SYSTEM\SimulatedMachine:
//   Console            present: a session (id 1) is attached to the console;
//                      UserName (SZ) its user (empty: nobody has logged on in it)
//   Sessions\<id>      one more session with that decimal id (a remote logon): UserName (SZ),
//                      State (DWORD, WTS_CONNECTSTATE_CLASS, default WTSActive), Protocol (DWORD,
//                      the client protocol type, default 2: remote desktop; 0 is the console)
// Session 0, where the services run, always exists: disconnected, without a user.
//   Accounts\Users\<name>   one local user: Rid, Privilege (USER_PRIV_*), Flags (UF_*),
//                           LastLogon (seconds since 1970, 0 never) - all DWORD
//   Accounts\Groups\<name>  one local group: Members (MULTI_SZ, account names in order)
// Groups and users are listed in the store's key order.
#pragma once

#include "platform/sysinfo/names.h"
#include "platform/wintypes.h"

#ifndef MAX_PREFERRED_LENGTH
#define MAX_PREFERRED_LENGTH 0xFFFFFFFFu
#endif
#define USER_PRIV_GUEST 0u
#define USER_PRIV_USER 1u
#define USER_PRIV_ADMIN 2u
#define UF_ACCOUNTDISABLE 0x0002u
#define NERR_GroupNotFound 2220u
#define NERR_UserNotFound 2221u

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

enum WTS_INFO_CLASS { WTSUserName = 5, WTSDomainName = 7, WTSClientProtocolType = 16 };
enum WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  WCHAR* pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias, SidTypeWellKnownGroup };

struct LOCALGROUP_INFO_1 {
  WCHAR* lgrpi1_name;
  WCHAR* lgrpi1_comment;
};

struct LOCALGROUP_MEMBERS_INFO_1 {
  void* lgrmi1_sid;
  SID_NAME_USE lgrmi1_sidusage;
  WCHAR* lgrmi1_name;
};

struct USER_INFO_3 {
  WCHAR* usri3_name;
  WCHAR* usri3_password;
  DWORD usri3_password_age;
  DWORD usri3_priv;
  WCHAR* usri3_home_dir;
  WCHAR* usri3_comment;
  DWORD usri3_flags;
  WCHAR* usri3_script_path;
  DWORD usri3_auth_flags;
  WCHAR* usri3_full_name;
  WCHAR* usri3_usr_comment;
  WCHAR* usri3_parms;
  WCHAR* usri3_workstations;
  DWORD usri3_last_logon;
  DWORD usri3_last_logoff;
  DWORD usri3_acct_expires;
  DWORD usri3_max_storage;
  DWORD usri3_units_per_week;
  BYTE* usri3_logon_hours;
  DWORD usri3_bad_pw_count;
  DWORD usri3_num_logons;
  WCHAR* usri3_logon_server;
  DWORD usri3_country_code;
  DWORD usri3_code_page;
  DWORD usri3_user_id;
  DWORD usri3_primary_group_id;
  WCHAR* usri3_profile;
  WCHAR* usri3_home_dir_drive;
  DWORD usri3_password_expired;
};

extern "C" {

// The local machine only (a null or empty server); level 1; every entry at once. Blocks are freed
// with NetApiBufferFree. Results: NERR_Success, ERROR_INVALID_LEVEL, ERROR_BAD_NETPATH,
// NERR_GroupNotFound / NERR_UserNotFound.
DWORD NetLocalGroupEnum(const WCHAR* server, DWORD level, BYTE** buffer, DWORD maxLength, DWORD* entries, DWORD* total,
                        DWORD_PTR* resume);
DWORD NetLocalGroupGetMembers(const WCHAR* server, const WCHAR* group, DWORD level, BYTE** buffer, DWORD maxLength,
                              DWORD* entries, DWORD* total, DWORD_PTR* resume);
// Level 3 only.
DWORD NetUserGetInfo(const WCHAR* server, const WCHAR* user, DWORD level, BYTE** buffer);

// The console's session id, 0xFFFFFFFF when no session is attached.
DWORD WTSGetActiveConsoleSessionId();
// The local server's sessions in id order (version 1 only); the block is freed with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions, DWORD* count);
// WTSUserName and WTSDomainName of a session of the local server as a text, WTSClientProtocolType as
// a 16-bit value; the block is freed with WTSFreeMemory. An unknown session fails with
// ERROR_FILE_NOT_FOUND.
BOOL WTSQuerySessionInformationA(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass, char** buffer, DWORD* bytes);
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass, WCHAR** buffer, DWORD* bytes);
void WTSFreeMemory(void* memory);

}  // extern "C"
