// Shared inside agentutil only (not exported): the path of clntdata.ini and the writer of the
// persistent installation data, used by the exports of several source files.
#pragma once

#include "platform/wintypes.h"
#include "support/agentutil/agentutil.h"

#define AGENTUTIL_INTERNAL __attribute__((visibility("hidden")))

// The full path of clntdata.ini: the All Users profile folder, the agent's data folder (string 3001
// of agentres.dll in the root folder; created when missing) and the file name. `characters` is the
// buffer's size. False, with an empty buffer, when any part is missing or the path does not fit.
AGENTUTIL_INTERNAL bool GetClientDataIniPath(wchar_t* buffer, DWORD characters);

// Writes the fields of `info` chosen by `selector` (PERSISTENT_INFO_*), in the record's order, into
// `section` of `iniFile`: clientgrpguid, clientdlpstatus ("1" or "0"), clntinstnetwk ("%d") and
// server_ip. False for a null argument or at the first write that fails.
AGENTUTIL_INTERNAL bool WritePersistentInfoToIni(const wchar_t* iniFile, const wchar_t* section, BYTE selector,
                                                 const CLIENT_AGENT_PERSISTENT_INFO* info);
