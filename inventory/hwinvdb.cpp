// The database update's own helpers: the user the inventory is taken for.
#include <string>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "platform/sysinfo/accounts.h"
#include "platform/sysinfo/names.h"

namespace inventory {
namespace {

constexpr const char* kUserFn = "GetCurrentUserName()";
constexpr DWORD kUserNameChars = 257;  // UNLEN + 1
constexpr WORD kConsoleProtocol = 0;   // WTS_PROTOCOL_TYPE_CONSOLE

// The user name worked out by the first pass of the process; kept for every later pass.
std::string g_currentUser;

// The account the process runs as, or "SYSTEM" (with the error) when it cannot be read.
std::wstring ProcessAccount(uint32_t* error) {
  WCHAR name[kUserNameChars] = {};
  DWORD size = kUserNameChars;
  if (GetUserNameW(name, &size)) return name;
  *error = GetLastError();
  INV_LOG(LOG_LEVEL_ERROR, kUserFn, L"GetUserNameW() failed...(Error : %lu)...Giving hardcoded Username as System.",
          static_cast<unsigned long>(*error));
  return L"SYSTEM";
}

// The user of the first active session at the console, or empty.
std::wstring ConsoleUser(const WTS_SESSION_INFOW* sessions, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State != WTSActive) continue;
    WCHAR* protocol = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSClientProtocolType, &protocol,
                                     &bytes) ||
        protocol == nullptr || bytes < sizeof(WORD)) {
      INV_LOG(LOG_LEVEL_DEBUG, kUserFn, L"WTSQuerySessionInformation failed err -> %u\n", GetLastError());
      if (protocol != nullptr) WTSFreeMemory(protocol);
      continue;
    }
    const WORD type = *reinterpret_cast<const WORD*>(protocol);
    WTSFreeMemory(protocol);
    if (type != kConsoleProtocol) continue;  // a remote session
    WCHAR* user = nullptr;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName, &user, &bytes) ||
        user == nullptr) {
      INV_LOG(LOG_LEVEL_DEBUG, kUserFn, L"WTSQuerySessionInformation failed err -> %u\n", GetLastError());
      continue;
    }
    std::wstring name = user;
    WTSFreeMemory(user);
    return name;
  }
  return {};
}

}  // namespace

bool ConvertUserNameToUTF8(std::wstring name) {
  std::string utf8;
  if (!ConvertWideCharToUTF8(name.c_str(), utf8)) return false;
  g_currentUser = utf8;
  return true;
}

bool GetCurrentUserName(std::string& name, uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kUserFn, L"Entry.");
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kUserFn, L"Invalid Parametr. Exit.");
    return false;
  }
  name.clear();
  *error = 0;
  if (!g_currentUser.empty()) {
    name = g_currentUser;
    return true;
  }
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  std::wstring user;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    INV_LOG(LOG_LEVEL_ERROR, kUserFn, L"WTSEnumerateSessionsW() failed... So calling GetUserName()");
    user = ProcessAccount(error);
  } else {
    user = ConsoleUser(sessions, count);
    WTSFreeMemory(sessions);
    if (user.empty()) user = ProcessAccount(error);
  }
  if (!ConvertUserNameToUTF8(user)) {
    INV_LOG(LOG_LEVEL_ERROR, kUserFn, L"ConvertWideCharToUTF8() failed...");
    *error = kErrGeneral;
    return false;
  }
  if (g_currentUser.empty()) g_currentUser = "SYSTEM";
  name = g_currentUser;
  INV_LOGA(LOG_LEVEL_DEBUG, kUserFn, "%s", name.c_str());
  INV_LOG(LOG_LEVEL_DEBUG, kUserFn, L"Exit.");
  return true;
}

namespace testing {
void ForgetCurrentUserName() { g_currentUser.clear(); }
}  // namespace testing

}  // namespace inventory
