// webfetch.dll: downloads one file over HTTP or HTTPS and resumes an interrupted download where the
// server allows it, keeping its progress in temporary files and the resume file "vzmdata.dat" of
// its download folder. It keeps no log.
//
// Texts are wide unless the name ends in A; "BOOL" results are 1 or 0. Handle objects are opaque to
// callers: open calls return them, the close calls free them. No export throws.
#pragma once

#include "platform/wintypes.h"

#define WEBFETCH_API extern "C" __attribute__((visibility("default")))

// Results of the whole-file downloads.
#define VZ_DOWNLOAD_OK 101u           // the local file holds the whole body (or the local copy succeeded)
#define VZ_DOWNLOAD_READ_FAILED 102u  // a read failed or the size did not match
#define VZ_DOWNLOAD_WRITE_FAILED 103u
// Answers of the connection test's out error.
#define VZ_CONNECTION_NOT_FOUND 104u
#define VZ_CONNECTION_SERVER_DOWN 105u
#define VZ_CONNECTION_FAILED 102u

// Sizes of the records that cross the exports.
#define VZ_RESUME_RECORD_BYTES 5197u
#define VZ_INET_CONFIG_BYTES 1540u

// Connections, requests and reads.
WEBFETCH_API void* VZOpenInetConnection(const WCHAR* url, void** session, int accessFlag, const WCHAR* proxyServer,
                                        WORD proxyPort, const WCHAR* user, const WCHAR* password);
WEBFETCH_API void* VZOpenInetFile(void* connection, const WCHAR* url, BOOL secure, const WCHAR* user,
                                  const WCHAR* password);
WEBFETCH_API void* VZOpenInetFile2(void* connection, const WCHAR* url, BOOL secure, const WCHAR* user,
                                   const WCHAR* password, int resume);
WEBFETCH_API BOOL VZGetFileSize(void* request, DWORD* size);
WEBFETCH_API BOOL VZGetFileTime(void* request, SYSTEMTIME* time);
WEBFETCH_API BOOL VZInetQueryDataAvailable(void* request, DWORD* available, DWORD flags, DWORD_PTR context);
WEBFETCH_API BOOL VZInetReadFile(void* request, void* buffer, DWORD size, DWORD* read);
WEBFETCH_API BOOL VZInetCopyFile(void* request, const WCHAR* target);
WEBFETCH_API BOOL VZCloseInetHandle(void** handle);
WEBFETCH_API BOOL VZCloseInetHandleEx(void** handle);
WEBFETCH_API DWORD VZInetGetLastError();

// Whole-file downloads: 101, 102, 103 or 0.
WEBFETCH_API DWORD VZDownloadFileEx(const WCHAR* url, const WCHAR* localFile, int accessFlag, const WCHAR* proxyServer,
                                    WORD proxyPort, const WCHAR* user, const WCHAR* password);
WEBFETCH_API DWORD VZDownloadFile2(const WCHAR* url, const WCHAR* localFile, int accessFlag, int resume,
                                   const WCHAR* proxyServer, WORD proxyPort, const WCHAR* user, const WCHAR* password);

// The download folder and the resume file.
WEBFETCH_API void Setupdatepath(const WCHAR* folder);
WEBFETCH_API void SetupdateURL();
WEBFETCH_API void CleanDownTemp();
WEBFETCH_API void DeleteSpecficFileFromDowntemp(const WCHAR* urlFolder, const WCHAR* fileName);
WEBFETCH_API BOOL VZGetResumeInformation(const WCHAR* fileName, BYTE* record);
WEBFETCH_API BOOL VZAddResumeInformation(const BYTE* record);
WEBFETCH_API BOOL VZGetRepositoryPath(WCHAR* folder, DWORD size);

// The protection product's proxy settings, the connection test and send-and-receive.
WEBFETCH_API BOOL VZGetInetConfig(BYTE* settings);
WEBFETCH_API BOOL VZIsInternetConnectionOn(const WCHAR* url, DWORD flags, DWORD* error, const WCHAR* proxyServer,
                                           WORD proxyPort, const WCHAR* user, const WCHAR* password);
WEBFETCH_API BOOL VZSendDataAndGetResponseW(const WCHAR* url, WCHAR* answer, DWORD answerChars, DWORD flags,
                                            int scramble, const WCHAR* proxyServer, WORD proxyPort, const WCHAR* user,
                                            const WCHAR* password);
WEBFETCH_API BOOL VZSendDataAndGetResponseA(const char* url, char* answer, DWORD answerBytes, DWORD flags, int scramble,
                                            const char* proxyServer, WORD proxyPort, const char* user,
                                            const char* password);
