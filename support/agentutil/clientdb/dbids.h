// The numbering of the ClientInfo records of the client database, one for the whole system. The
// size is the byte length that writers and readers of the record pass; records are binary (type 3)
// unless noted.
#pragma once

#include "platform/wintypes.h"

enum DB_ID : DWORD {
  RP_CLIENT_STATUS = 1,                     // 2: status byte of rpinfo.dat and a zero byte
  RP_CLOUD_ID_INFO = 2,                     // 150: cloud identity block of rpinfo.dat
  CLOUD_CONN_INFO = 3,                      // 5206: cloud connection block of rpinfo.dat
  DB_ID_CLIENT_REPORT_MASK = 9,             // 63: first 32-bit word = report kinds queued
  RP_CLIENT_BUILD_URL = 11,                 // 2048: build URL, 1024 wide characters
  DB_ID_CA_FIREWALL_EXCEPTION_STATUS = 15,  // 4, type 1: firewall exceptions added
  DB_ID_CA_INFO_MD5 = 17,                   // 16 each: digest pairs (newest, last sent)
  DB_ID_CA_INFO_MD5_SENT = 18,
  DB_ID_OS_INFO_MD5 = 19,
  DB_ID_OS_INFO_MD5_SENT = 20,
  DB_ID_AV_STATUS9_MD5 = 21,
  DB_ID_AV_STATUS9_MD5_SENT = 22,
  DB_ID_AV_STATUS19_MD5 = 23,
  DB_ID_AV_STATUS19_MD5_SENT = 24,
  DB_ID_CLIENT_REG_STATUS = 25,           // 4: 3 = registered
  DB_ID_CLIENT_REG_START_DATE = 26,       // 8
  DB_ID_CLIENT_REG_ATTEMPT = 27,          // 4
  DB_ID_CLIENT_HEARTBEAT_INTERVAL = 28,   // 4: minutes
  DB_ID_CLIENT_CA_REPORT_DB_PATH = 29,    // text, read with 260
  DB_ID_CLIENT_LAST_CONNECTED_TIME = 36,  // 8
  DB_ID_CLIENT_CHUNK_SIZE = 37,           // 4
  DB_ID_CLIENT_CA_REPORT_DB_TIME = 39,    // 8
  DB_ID_CLIENT_BUILD_URLS = 40,           // 8192: build-address block
  DB_ID_CLIENT_PROXY_SETT_WRITTEN = 41,   // 1
  DB_ID_CMD114_STATUS_MD5 = 42,           // 16 each
  DB_ID_CMD114_STATUS_MD5_SENT = 43,
  DB_ID_CMD119_STATUS_MD5 = 44,
  DB_ID_CMD119_STATUS_MD5_SENT = 45,
  DB_ID_CLIENT_MINOR_BUILD_URLS = 46,        // 8192: build-address block of minor upgrades
  DB_ID_CLIENT_PENDING_AV_INST_STATUS = 47,  // 1
  DB_ID_AV_DOWNLOAD_INFO_MD5 = 49,           // 16 each
  DB_ID_AV_DOWNLOAD_INFO_MD5_SENT = 50,
  DB_ID_CLIENT_SP_CMD_INFO = 51,             // 264: UPGRD_CMD_INFO
  DB_ID_CLIENT_UP_CMD_INFO = 52,             // 264: UPGRD_CMD_INFO
  DB_ID_CLIENT_UP_VERSION = 53,              // 2
  DB_ID_CLIENT_UP_DOWNLOAD_FLAG = 54,        // 4
  DB_ID_CLIENT_SP_VERSION = 55,              // 2
  DB_ID_CLIENT_SP_DOWNLOAD_FLAG = 56,        // 4
  DB_ID_CA_RP_CONFIG_DATA = 57,              // 12: rphb, fcfg, rpreg
  DB_ID_CA_P2P_UPDATE_IPADDRESS = 58,        // 260
  DB_ID_CA_P2P_UPDATE_ENDPOINTNAME = 59,     // 260
  DB_ID_CA_P2P_UPDATE_SUBNET = 60,           // 260
  DB_ID_CA_P2P_UPDATE_WEBSERVERPORT = 61,    // 2
  DB_ID_CA_P2P_UPDATE_OSVERSION = 62,        // 260
  DB_ID_CLIENT_RP_REG_STATUS = 63,           // 4
  DB_ID_CLIENT_AV_DOWNLOAD_RETRY = 64,       // 4
  DB_ID_CLIENT_AV_DOWNLOAD_SRC = 65,         // 4
  DB_ID_CLIENT_URL_HB_COUNTER = 66,          // 4
  DB_ID_CLIENT_URL_HB_VALUE = 67,            // 4
  DB_ID_CLIENT_URL_HB_FLAG = 68,             // 1
  DB_ID_CLIENT_UA_BUILD_URLS = 69,           // 8192: the update agent's build-address block
  DB_ID_CLIENT_LAST_LOGIN_USERNAME = 70,     // text, read with 255
  DB_ID_CLIENT_EMG_ATTACK_DETECTED = 71,     // 4
  DB_ID_CLIENT_UNINSTALL_PASSWORD = 72,      // 41: protected form only, never plain text
  DB_ID_CLIENT_UNINSTALL_NOTIFICATION = 73,  // 4
  DB_ID_CLIENT_INSTALL_NOTIFICATION = 74,    // 4
  DB_ID_LAST_CMD_GUID_BASE = 1000,           // + command id: text, read with 100
};
