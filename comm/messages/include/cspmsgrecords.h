// The records that carry one batch of commands from the server's JSON (or from the core's own
// requests) to the response library and its answers back to the message writer, with the numbers
// they are tagged with. The records cross modules only in memory, never on disk or the wire.
//
// Packing is 4 bytes, field order fixed: with 64-bit pointers a request or response node is
// 4 + 4 + 4 + 8 + 8 = 28 bytes, its text pointer at offset 12 and its link at offset 20. Code must
// never take the address of a pointer member (it is not 8-aligned): read and write it by value.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

// Which part of the response library carries a command out (the records' dwContext).
#define CSP_CONTEXT_CLIENT 1u
#define CSP_CONTEXT_AV 2u
#define CSP_CONTEXT_SYSTEM 3u
#define CSP_CONTEXT_PREINSTALL 4u

// What the command asks of its context (the records' dwCommandType).
#define CSP_CMD_TYPE_GET 1u
#define CSP_CMD_TYPE_SET 2u
#define CSP_CMD_TYPE_CALLBACK 3u

// The agent's own server commands (client context). Ids without a name (108, 112, 129) exist on
// the server's side only; context-2 commands carry the protection product's ids (below 100).
#define CSP_CMD_ID_GET_CLIENT_AGENT_INFO 101u
#define CSP_CMD_ID_GET_CLIENT_SYSTEM_INFO 102u
#define CSP_CMD_ID_GET_CLIENT_REPORTS 103u
#define CSP_CMD_ID_GET_NETWORK_ENDPOINTS 104u
#define CSP_CMD_ID_SET_FETCH_AND_APPLY_POLICY 105u
#define CSP_CMD_ID_SET_CLIENT_REPORT_DB_INFO 106u
#define CSP_CMD_ID_SET_CLIENT_UNINSTALL 107u
#define CSP_CMD_ID_GET_CLIENT_REGISTRATION_STATUS 109u
#define CSP_CMD_ID_SET_CLIENT_HEARTBEAT 110u
#define CSP_CMD_ID_SET_CLIENT_UNREGISTER 111u
#define CSP_CMD_ID_SET_CLIENT_CHUNK_SIZE 113u
#define CSP_CMD_ID_GET_CLIENT_AV_INSTALLATION_STATUS 114u
#define CSP_CMD_ID_SET_CLIENT_AV_BUILD_URLS 115u
#define CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK 116u
#define CSP_CMD_ID_SET_CLIENT_UPGRADE 117u
#define CSP_CMD_ID_GET_CLIENT_LAST_LOGON_USER 118u
#define CSP_CMD_ID_GET_CLIENT_UA_INSTALLATION_STATUS 119u
#define CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE 120u
#define CSP_CMD_ID_GET_CLIENT_EXPIRY_STATUS 121u
#define CSP_CMD_ID_GET_CLIENT_STATUS_FOR_REGISTRATION 122u
#define CSP_CMD_ID_SET_CLIENT_UPDATE_BUILD_DOWNLOAD_URLS 123u
#define CSP_CMD_ID_SET_CLIENT_ASSET_TAG 124u
#define CSP_CMD_ID_SET_CLIENT_REMOVE_ASSET_TAG 125u
#define CSP_CMD_ID_GET_CLIENT_ASSET_TAG 126u
#define CSP_CMD_ID_SET_CLIENT_START_WEB_SERVER 127u
#define CSP_CMD_ID_SET_CLIENT_STOP_WEB_SERVER 128u
#define CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_INFO 130u
#define CSP_CMD_ID_GET_CLIENT_P2P_UPDATE_INFO 131u
#define CSP_CMD_ID_SET_CLIENT_CONFIG 132u
#define CSP_CMD_ID_SET_CLIENT_REACTIVATION 133u
#define CSP_CMD_ID_GET_CLIENT_AV_DOWNLOAD_URLS 134u
#define CSP_CMD_ID_REGISTER_AV_EMERGENCY_CALLBACK 135u
#define CSP_CMD_ID_UNREGISTER_AV_EMERGENCY_CALLBACK 136u
#define CSP_CMD_ID_DISCONNECT_CLIENT 137u
#define CSP_CMD_ID_UNINSTALL_NOTIFICATION 138u
#define CSP_CMD_ID_INSTALL_NOTIFICATION 139u

// What the response library asks of the core through its notification callback. There is no 25.
#define CA_NOTIFY_EVENT_ID_FETCH_AND_APPLY_POLICY_FROM_CS 24u
#define CA_NOTIFY_EVENT_ID_UNREGISTER_CLIENT 26u
#define CA_NOTIFY_EVENT_ID_HEARTBEAT_CHANGED 27u
#define CA_NOTIFY_EVENT_ID_REACTIVATE_CLIENT 28u
#define CA_NOTIFY_EVENT_ID_SERVER_FORCE_SYNC 29u
#define CA_NOTIFY_EVENT_ID_SERVER_DISCONNECT_CLIENT 30u

// The core's notification callback; the response library always passes 0 for both reserved values.
typedef BOOL (*PFN_NOTIFY_CLIENT_CORE)(DWORD eventId, ULONG_PTR reserved1, ULONG_PTR reserved2);

#pragma pack(push, 4)

// One command of a batch. Parsed records (msgreader) own their data text (calloc'ed) and are freed
// only by the parser's FreeRequestMsg; records built by the core's request generator point at
// texts the caller keeps.
typedef struct _REQUEST_DETAILS {
  DWORD dwCommandId;
  DWORD dwContext;
  DWORD dwCommandType;
  char* pszData;  // UTF-8 JSON, may be null
  struct _REQUEST_DETAILS* pNext;
} REQUEST_DETAILS;

// The batch handed to the response generator: the head of the request list.
typedef struct _REQUEST_MSG {
  REQUEST_DETAILS* pRequestDetailsList;
} REQUEST_MSG;

// One answer. Allocated by the response library and released only by the FreeResponse of the
// generator that made it; the text is malloc-family memory of that library.
typedef struct _RESPONSE_DETAILS {
  DWORD dwCommandId;
  DWORD dwContext;
  DWORD dwCommandType;
  char* pszResponse;  // UTF-8 JSON, null when the context gives no text
  struct _RESPONSE_DETAILS* pNext;
} RESPONSE_DETAILS;

// The caller's record that the response generator hangs its answers on.
typedef struct _RESPONSE_MSG {
  DWORD dwReserved;  // always written 0
  RESPONSE_DETAILS* pResponseDetailsList;
} RESPONSE_MSG;

#pragma pack(pop)

static_assert(sizeof(REQUEST_DETAILS) == 28 && offsetof(REQUEST_DETAILS, pszData) == 12 &&
              offsetof(REQUEST_DETAILS, pNext) == 20);
static_assert(sizeof(RESPONSE_DETAILS) == 28 && offsetof(RESPONSE_DETAILS, pszResponse) == 12 &&
              offsetof(RESPONSE_DETAILS, pNext) == 20);
static_assert(sizeof(RESPONSE_MSG) == 12 && offsetof(RESPONSE_MSG, pResponseDetailsList) == 4);
static_assert(sizeof(REQUEST_MSG) == 8);
