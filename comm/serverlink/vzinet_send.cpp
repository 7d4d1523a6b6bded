// Sending a request and handling its status: only 200 succeeds; a 407 is answered once with the
// proxy's credentials, a 401 once with the server's (the exchange has none of its own).
#include <atomic>
#include <cstring>

#include "agent/core/osversion.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/version.h"

namespace {

// Sends a prepared request, repeats it after a login challenge and, once the status is 200, has
// GetResponse read the answer. For HTTPS on Windows XP SP3, SendRequest first has
// ApplyXPSP3Protocols adjust the user's SecureProtocols registry value, and puts a changed value
// back after the last attempt. That setting outlives the process, so each way out of the sending
// loop must reach the restoring step.
constexpr int kMaxAttempts = 10;
constexpr const char* kJsonContentType = "Content-Type: application/json; charset=utf-8";
constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr DWORD kSsl3AndTls1 = 0xA0;
constexpr DWORD kSsl2AndSsl3 = 0x28;

// The answer of IsWindowsXPSP3, found once: 0 not yet known, 1 no, 2 yes. The version and the
// architecture do not change while the process runs, so a "no" is remembered as a "yes" is.
std::atomic<int> g_isXPSP3{0};

// 2 yes, 1 no, 0 when the facts could not be read (asked again next time).
int FindWhetherXPSP3() {
  RTL_OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.dwMajorVersion = 5;
  wanted.dwMinorVersion = Is64BitOS() ? 2 : 1;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  const NTSTATUS verified = RtlVerifyVersionInfo(&wanted, VER_MAJORVERSION | VER_MINORVERSION, mask);
  if (verified == STATUS_REVISION_MISMATCH) return 1;
  if (verified != STATUS_SUCCESS) return 0;
  RTL_OSVERSIONINFOEXW real{};
  real.dwOSVersionInfoSize = sizeof real;
  if (RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&real)) != STATUS_SUCCESS) {
    OSVERSIONINFOEXW legacy{};
    legacy.dwOSVersionInfoSize = sizeof legacy;
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&legacy))) return 0;
    real.wServicePackMajor = legacy.wServicePackMajor;
  }
  return real.wServicePackMajor == 3 ? 2 : 1;
}

struct Challenge {
  DWORD status;
  const char* received;
  const char* again;
  DWORD userOption;
  DWORD passwordOption;
  bool proxy;  // answered with the proxy's credentials; the server's are empty
};
// SendRequest keeps one answered flag for 401 and one for any other row, so a third row would need
// a flag of its own.
const Challenge kChallenges[] = {
    {HTTP_STATUS_DENIED, "Http status code == HTTP_STATUS_DENIED.", "HTTP_STATUS_DENIED received second time.",
     INTERNET_OPTION_USERNAME, INTERNET_OPTION_PASSWORD, false},
    {HTTP_STATUS_PROXY_AUTH_REQ, "Http status code == HTTP_STATUS_PROXY_AUTH_REQ.",
     "HTTP_STATUS_PROXY_AUTH_REQ received second time.", INTERNET_OPTION_PROXY_USERNAME, INTERNET_OPTION_PROXY_PASSWORD,
     true},
};

// The value belongs to the user rather than to the process, so that user's other programs that go
// through WinINet can see the change.
void WriteSecureProtocols(DWORD value) {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return;
  RegSetValueExA(key.get(), "SecureProtocols", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

// Two threads may both do the first lookup; a known answer is the same for both, so no lock is
// needed. A lookup that failed counts as no for this call only.
bool IsWindowsXPSP3() {
  int known = g_isXPSP3.load(std::memory_order_acquire);
  if (known == 0) {
    known = FindWhetherXPSP3();
    if (known != 0) g_isXPSP3.store(known, std::memory_order_release);
  }
  return known == 2;
}

// *previous is set only when *changed becomes true, so look at *changed first. A stored 0xA0 is
// left as it is; a missing value is taken as 0x28, which is then what the restore writes.
bool ApplyXPSP3Protocols(HINTERNET session, DWORD* previous, bool* changed) {
  *changed = false;
  if (!IsWindowsXPSP3()) return true;
  DWORD value = kSsl2AndSsl3;
  {
    RegKey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_ALL_ACCESS, key.out()) == ERROR_SUCCESS) {
      DWORD type = 0, size = sizeof value;
      if (RegQueryValueExA(key.get(), "SecureProtocols", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS) {
        // A failed query may have left part of its data in value.
        value = kSsl2AndSsl3;
      }
    }
  }
  if (value != kSsl3AndTls1) {
    WriteSecureProtocols(kSsl3AndTls1);
    *previous = value;
    *changed = true;
  }
  // WinINet may hold settings it read earlier; this tells it that the registry has changed.
  InternetSetOptionA(session, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  return true;
}

void RestoreSecureProtocols(HINTERNET session, DWORD previous) {
  WriteSecureProtocols(previous);
  InternetSetOptionA(session, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
}

// Names and passwords longer than 259 bytes are cut there; the zero-filled arrays keep the last
// byte as terminator. The password is set only if the name was accepted.
bool CVZInet::SetCredentialOptions(DWORD userOption, DWORD passwordOption, const std::string& userName,
                                   const std::string& secret) {
  // Buffers of 260 characters, as the credentials are kept.
  char user[260] = {};
  char password[260] = {};
  std::strncpy(user, userName.c_str(), sizeof user - 1);
  std::strncpy(password, secret.c_str(), sizeof password - 1);
  const bool ok = InternetSetOptionA(m_hHttpFile, userOption, user, sizeof user) &&
                  InternetSetOptionA(m_hHttpFile, passwordOption, password, sizeof password);
  std::memset(password, 0, sizeof password);
  return ok;
}

bool CVZInet::SendRequest(const char* body) {
  const char* headers = nullptr;
  switch (verb_) {
    case VZINET_GET:
      break;
    case VZINET_POST:
    case VZINET_PUT:
      headers = kJsonContentType;
      break;
    default:
      SL_ERROR("Invalid Http verb");
      return false;
  }
  const DWORD headersLength = headers != nullptr ? static_cast<DWORD>(std::strlen(headers)) : 0;
  // The body is measured as text, so it ends at its first zero byte; null and empty both send no
  // body.
  const DWORD bodyLength = body != nullptr ? static_cast<DWORD>(std::strlen(body)) : 0;

  DWORD previousProtocols = 0;
  bool protocolsChanged = false;
  if (isHttps_) ApplyXPSP3Protocols(m_hSession, &previousProtocols, &protocolsChanged);

  bool deniedOnce = false;
  bool proxyDeniedOnce = false;
  bool success = false;
  int attempts = 0;
  // Leave this loop by break, not return, or a changed registry value stays behind. Answers of
  // 407, 401 and 200 take three sends, and no run takes more, as a repeated challenge stops it. A
  // failure on the first send logs 0 attempts, because break skips the increment.
  for (; attempts < kMaxAttempts; ++attempts) {
    if (!HttpSendRequestA(m_hHttpFile, headers, headersLength, bodyLength != 0 ? const_cast<char*>(body) : nullptr,
                          bodyLength)) {
      SL_ERROR("HttpSendRequestA failed\tError Code(%u).", GetLastError());
      break;
    }
    DWORD status = 0, size = sizeof status;
    if (!HttpQueryInfoA(m_hHttpFile, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
      SL_ERROR("HttpQueryInfoA(HTTP_QUERY_STATUS_CODE) failed\tError Code(%u).", GetLastError());
      break;
    }
    if (status == HTTP_STATUS_OK) {
      SL_INFO("Request sent successfully...");
      success = true;
      break;
    }
    // A challenge of the server (401) or of a proxy (407) is answered once, each with its own
    // credentials; a second one of the same kind ends the request.
    const Challenge* challenge = nullptr;
    for (const Challenge& c : kChallenges) {
      if (status == c.status) challenge = &c;
    }
    if (challenge != nullptr) {
      SL_ERROR("%s", challenge->received);
      bool& answered = status == HTTP_STATUS_DENIED ? deniedOnce : proxyDeniedOnce;
      if (answered) {
        SL_ERROR("%s", challenge->again);
        break;
      }
      answered = true;
      const std::string none;
      // The options are set on the request handle itself, so the next HttpSendRequestA on it uses
      // them.
      SetCredentialOptions(challenge->userOption, challenge->passwordOption, challenge->proxy ? proxyUser_ : none,
                           challenge->proxy ? proxyPassword_ : none);
      continue;
    }
    SL_ERROR("HttpQueryInfoA, Returned unknown status code (%u).", status);
    SL_ERROR("Breaking the loop.");
    break;
  }
  if (protocolsChanged) RestoreSecureProtocols(m_hSession, previousProtocols);
  if (!success) {
    SL_ERROR("HttpSendRequestA is failed either for attempts exceeded reason or for other reason Attempts(%d).",
             attempts);
    return false;
  }
  SL_INFO("Exit.");
  return true;
}

// A request without a body needs an empty string here, since null is refused. GetResponse checks
// size and fileName, by which time the request has been sent. After success in memory mode the
// caller must free *buffer.
bool CVZInet::SendRequestAndGetResponse(const char* body, bool toFile, const char* fileName, char** buffer,
                                        size_t* size) {
  if (body == nullptr || buffer == nullptr) {
    SL_ERROR("Invalid i/p parameters.");
    return false;
  }
  if (!SendRequest(body)) {
    SL_ERROR("SendRequest failed.");
    return false;
  }
  if (!GetResponse(toFile, fileName, buffer, size)) {
    SL_ERROR("GetResponse failed.");
    return false;
  }
  return true;
}
