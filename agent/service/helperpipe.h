// The notices to the protection product's update helper (a named pipe) around changes of the
// service, and the protection feature's trust of the service process around its deletion.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

#define UPDATE_HELPER_PIPE_NAME "\\\\.\\pipe\\helmorahelperpipe"
#define UPDATE_HELPER_REQUEST_TYPE 15
#define UPDATE_HELPER_BODY_SIZE 525
#define UPDATE_HELPER_HEADER_SIZE 12
// The helper's reply is read within this time; its open waits as long for a busy pipe.
#define UPDATE_HELPER_TIMEOUT_MS 20000u
// The time-out in force (tests shorten it).
extern DWORD g_dwHelperPipeTimeoutMs;

enum {
  UPDATE_HELPER_ACTION_BEFORE_STOP = 1,
  UPDATE_HELPER_ACTION_AFTER_STOP = 2,
  UPDATE_HELPER_ACTION_BEFORE_START = 3,
  UPDATE_HELPER_ACTION_AFTER_START = 4,
  UPDATE_HELPER_ACTION_BEFORE_DELETE = 5,
};

DWORD NotifyUpdateHelper(const wchar_t* serviceName, int32_t action, BYTE noNameFlag);
DWORD SendHelperPipeRequest(int32_t requestType, BYTE* body, int32_t length);
int32_t ComputeByteSum(const BYTE* data, DWORD length);
void ScrambleHelperBody(BYTE* data, DWORD length, int32_t sum);
// The request as it goes on the pipe: the header, then the scrambled body (the body is scrambled in
// place). Empty for a null body or a negative length.
bool BuildHelperPipeRequest(int32_t requestType, BYTE* body, int32_t length, BYTE* out, DWORD outSize);
bool BuildHelperBody(const wchar_t* serviceName, int32_t action, BYTE noNameFlag, BYTE body[UPDATE_HELPER_BODY_SIZE]);

bool GetScannerFolder(char* buffer, DWORD size);
bool TrustServiceProcess(ULONGLONG* trustValue);
bool UntrustServiceProcess(ULONGLONG trustValue);
