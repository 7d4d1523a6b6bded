// agentutil's exports of single values for other deliverables and for modules of the protection
// product: the client group GUID and the persistent installation data (ovraconf.ini and
// clntdata.ini), the result of the last upgrade command, the product's upgrade status, the product
// data text, the master key derived from two identity texts, and the rewriting of build addresses to
// the configured server. The records are agentutil.h's. None of these exports logs or raises.
#pragma once

#include "platform/wintypes.h"
#include "support/agentutil/agentutil.h"

// Where-flags of the group and persistent-information exports.
#define PERSISTENT_INFO_IN_CONF 0x1u      // ovraconf.ini [ADMIN_CONSOLE_CLIENT_AGENT_SECTION]
#define PERSISTENT_INFO_IN_CLNTDATA 0x2u  // clntdata.ini [DATA_FOR_CLIENT]

// The group GUID of ovraconf.ini, else of clntdata.ini, in the ANSI code page. False (and an empty
// buffer) when neither has one or it does not fit.
AGENTUTIL_API bool GetClientGroupGUID(char* buffer, DWORD size);
// Writes the group GUID (at most 99 characters) where the flags say; false at the first failure.
AGENTUTIL_API bool SetClientGroupGUID(const char* guid, DWORD where);
// Reads the fields chosen by `what` (PERSISTENT_INFO_*); with PERSISTENT_INFO_IN_CLNTDATA in `where`
// clntdata.ini stands in for values ovraconf.ini lacks. False only for a null record.
AGENTUTIL_API bool GetClientAgentPersistentInfo(DWORD where, DWORD what, CLIENT_AGENT_PERSISTENT_INFO* info);
AGENTUTIL_API bool SetClientAgentPersistentInfo(DWORD where, DWORD what, const CLIENT_AGENT_PERSISTENT_INFO* info);

// [UPGRD_RESULT_INFO] of `iniFile` (null: clntdata.ini). A missing file or section gives an empty
// GUID and 0; false only for a null record.
AGENTUTIL_API bool GetUpgrdCmdInfoFromINI(const wchar_t* iniFile, UPGRD_CMD_INFO* info);
// upgradestatus of ovraadv.ini [AV_CONFIG_FLAGS].
AGENTUTIL_API bool SetAVUpgradeStatus(DWORD status);

// The protection product's data text, from the "GSV" entry of prodquery.dll in the product's folder.
AGENTUTIL_API bool GetAvData(char* buffer, DWORD size);

// The 16-byte master key of two identity texts of at most 103 characters each (the product data
// text or the MAC address text, and the client GUID): the MD5 of their characters interleaved from
// the ends. *size is the buffer's size in and 16 out.
AGENTUTIL_API bool DeriveMasterKey(const char* first, const char* second, BYTE* key, DWORD* size);

// Points a URL at the configured server (server_ip of ovraconf.ini): its host is replaced, scheme,
// port and path kept. False when no server is configured, the URL has no host part or the new URL
// does not fit (the URL is then left as it was). `size` counts bytes / characters.
AGENTUTIL_API bool ModifyServerURLA(char* url, DWORD size);
AGENTUTIL_API bool ModifyServerURL(wchar_t* url, DWORD size);
