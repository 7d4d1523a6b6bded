// What the internet-function tests share: a loopback peer whose CA the session trusts, handles
// that close themselves, and one whole exchange in a call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/http/wininet.h"
#include "platform/testing/testkit.h"
#include "tools/mgmtpeer/peer.h"

namespace inettest {

class Inet {
 public:
  explicit Inet(HINTERNET h = nullptr) : h_(h) {}
  ~Inet() {
    if (h_ != nullptr) InternetCloseHandle(h_);
  }
  Inet(const Inet&) = delete;
  Inet& operator=(const Inet&) = delete;
  Inet& operator=(HINTERNET h) {
    if (h_ != nullptr) InternetCloseHandle(h_);
    h_ = h;
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

struct Result {
  bool sent = false;
  DWORD error = 0;   // last error of the step that failed
  DWORD status = 0;  // HTTP status when sent
  std::string body;
  bool bodyOk = false;
};

inline DWORD StatusOf(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  return HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) ? status : 0;
}

// Reads the whole body in pieces of `piece` bytes, as the agent's readers do.
inline bool ReadBody(HINTERNET request, std::string& body, DWORD& error, DWORD piece = 4096) {
  std::vector<char> buffer(piece);
  for (;;) {
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request, &available, 0, 0)) {
      error = GetLastError();
      return false;
    }
    if (available == 0) return true;
    DWORD read = 0;
    if (!InternetReadFile(request, buffer.data(), std::min<DWORD>(available, piece), &read)) {
      error = GetLastError();
      return false;
    }
    body.append(buffer.data(), read);
  }
}

// A test with its own system root and a started peer.
class PeerTest : public ::testing::Test {
 protected:
  explicit PeerTest(mgmtpeer::PeerConfig config = {}) : peer_(config) {}
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer_.Start(&error)) << error;
  }

  // The peer's CA file as the agent names it (a Windows path; Z: is the host's tree).
  std::wstring CaPath() const { return plat::HostToWindowsPath(peer_.caFile()); }

  // A session that trusts the peer's CA, with the given time-outs (0 leaves the default).
  HINTERNET OpenSession(DWORD receiveTimeoutMs = 0, const char* proxy = nullptr) {
    HINTERNET s = InternetOpenA("inettest", proxy != nullptr ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT,
                                proxy, nullptr, 0);
    if (s == nullptr) return nullptr;
    std::wstring ca = CaPath();
    InternetSetOptionW(s, INTERNET_OPTION_CA_FILE, ca.data(), static_cast<DWORD>(ca.size()));
    if (receiveTimeoutMs != 0) {
      InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs, sizeof receiveTimeoutMs);
    }
    return s;
  }

  // One exchange on a new session, connection and request.
  Result Exchange(const char* verb, const std::string& path, const std::string& body = "",
                  const char* headers = nullptr, DWORD flags = INTERNET_FLAG_SECURE, DWORD securityFlags = 0) {
    Result r;
    Inet session(OpenSession());
    Inet connection(
        InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    Inet request(HttpOpenRequestA(connection.get(), verb, path.c_str(), nullptr, nullptr, nullptr, flags, 0));
    if (!request) {
      r.error = GetLastError();
      return r;
    }
    if (securityFlags != 0) InternetSetOptionA(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &securityFlags, 4);
    r.sent = HttpSendRequestA(request.get(), headers, headers != nullptr ? 0xFFFFFFFFu : 0,
                              body.empty() ? nullptr : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size())) != FALSE;
    if (!r.sent) {
      r.error = GetLastError();
      return r;
    }
    r.status = StatusOf(request.get());
    r.bodyOk = ReadBody(request.get(), r.body, r.error);
    return r;
  }

  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_;
};

}  // namespace inettest
