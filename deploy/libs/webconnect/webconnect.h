// webconnect.dll: HTTP and HTTPS access for outside callers (connections and requests with an
// optional proxy and credentials, a file's size and time on a server, a reachability test,
// downloads), the management console's proxy settings, the proxy settings dialog, and opening a
// URL in the browser. Texts are wide; "BOOL" results are 1 or 0.
#pragma once

#include "platform/http/wininet.h"
#include "platform/wintypes.h"

#define WEBCONNECT_API extern "C" __attribute__((visibility("default")))

// Results of the download and file-information calls.
#define WEBCONNECT_OK 4000u
#define WEBCONNECT_FAILED 4001u        // bad URL, connection, request or read; wrong length; no request
#define WEBCONNECT_NO_FILE_INFO 4002u  // no Last-Modified, or 404
#define WEBCONNECT_LOCAL_FILE 4003u    // the local file cannot be made or written
#define WEBCONNECT_SERVER_ERROR 4004u  // 500 or 503

// The proxy settings record, as the dialog's file and the callers' buffers hold it (1564 bytes,
// little-endian, UTF-16 texts of at most 259 characters, zero-terminated and zero-padded).
#define INET_CONFIG_RECORD_SIZE 1564
#define INET_CONFIG_USE_PROXY 0    // 1 yes, 0 no
#define INET_CONFIG_TYPE 1         // 0 HTTP proxy, 1 SOCKS 4, 2 SOCKS 5
#define INET_CONFIG_SERVER 2       // 520 bytes
#define INET_CONFIG_PORT 522       // 16 bits
#define INET_CONFIG_USER 524       // 520 bytes
#define INET_CONFIG_PASSWORD 1044  // 520 bytes
#define INET_CONFIG_TEXT_BYTES 520

struct InetConfigRecord {
  BYTE bytes[INET_CONFIG_RECORD_SIZE];
};

WEBCONNECT_API void CloseInetHandle(HINTERNET* handle);
WEBCONNECT_API DWORD DownloadFile(HINTERNET request, LPCWSTR localFile);
WEBCONNECT_API DWORD DownloadFileEx(LPCWSTR url, LPCWSTR localFile, LPCWSTR proxyServer, INTERNET_PORT proxyPort,
                                    LPCWSTR user, LPCWSTR password);
WEBCONNECT_API BOOL GetFileInfo(HINTERNET request, DWORD* length, SYSTEMTIME* time);
WEBCONNECT_API BOOL GetFileInfoEx(LPCWSTR url, DWORD* length, SYSTEMTIME* time, LPCWSTR proxyServer,
                                  INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password);
WEBCONNECT_API BOOL GetFileInfoExAdv(LPCWSTR url, DWORD* length, SYSTEMTIME* time, LPCWSTR proxyServer,
                                     INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password, DWORD* error);
WEBCONNECT_API BOOL GetInetConfig(InetConfigRecord* record);
WEBCONNECT_API BOOL IsInternetConnectionOn(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                           LPCWSTR password);
WEBCONNECT_API BOOL IsInternetConnectionOnAdv(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                              LPCWSTR password, DWORD* error);
WEBCONNECT_API BOOL IsInternetFilePresent(LPCWSTR url, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                                          LPCWSTR password);
WEBCONNECT_API HINTERNET OpenInetConnection(LPCWSTR url, HINTERNET* session, LPCWSTR proxyServer,
                                            INTERNET_PORT proxyPort, LPCWSTR user, LPCWSTR password);
WEBCONNECT_API HINTERNET OpenInetFile(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user,
                                      LPCWSTR password);
WEBCONNECT_API HINTERNET OpenInetFileAdv(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user,
                                         LPCWSTR password, DWORD* error);
WEBCONNECT_API DWORD VZAC3DownloadFileEx(LPCWSTR url, LPCWSTR localFile, DWORD preconfigured);
WEBCONNECT_API BOOL ShowInetSettingsDlg(InetConfigRecord* record);
WEBCONNECT_API BOOL VisitURL(LPCWSTR url);
