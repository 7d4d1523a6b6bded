/*
 * Starts and stops the web server that runs inside peerhost.dll and picks the port it listens on.
 * LoadWebServer settles a port first and then calls the module, which receives only the path of a
 * settings file: the port reaches it through the listening_ports key that SetWebServerPort writes
 * there. UnloadWebServer asks the module to stop and then gives back the reference that kept it
 * loaded. The started flag and that reference are shared by both and have to change together with
 * the server's real state, or the module could be unloaded while its server still runs.
 */
#include "agent/reply/webserver.h"

#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/replylog.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/net/winsock.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

namespace agentreply {

namespace {

// Also stands in for a start port that is missing or not valid.
constexpr uint16_t kDefaultStartPort = 8080;
constexpr uint16_t kPortsPerRange = 10;
constexpr uint16_t kFallbackStartPort = 40000;
constexpr DWORD kPathChars = 260;

// Tells only what this process did. Whether the settings report a server as installed is asked
// separately through InstalledFlag.
BYTE g_bIsWebServerStarted = 0;
// The reference that keeps peerhost.dll loaded while the server this process started runs inside it;
// given back once the server has stopped.
HMODULE g_hRunningPeerHost = nullptr;

using InstallProc = BYTE (*)(const char* iniPath);

// peerhost.dll of the agent folder, released unless kept (a started server runs inside it).
class PeerHost {
 public:
  ~PeerHost() {
    // This also covers a Load that found the module but not the entry, as module_ is set by then.
    if (module_ != nullptr && !keep_) FreeLibrary(module_);
  }
  // Loads the module and resolves `entry`; logs as the caller expects.
  bool Load(const coreimports::AgentModule& util, const char* entry) {
    auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
    wchar_t folder[kPathChars] = {};
    if (rootDir == nullptr || !rootDir(folder, kPathChars)) {
      REPLY_LOG_ERROR("GetClientAgentRootDir Fail...");
      return false;
    }
    // The file name is added without a separator, so the folder must come with its trailing
    // backslash.
    const std::wstring path = std::wstring(folder) + L"peerhost.dll";
    TRACE_LOG(LOG_LEVEL_DEBUG, "agentreply.dll", L"wszFilePath: %s", path.c_str());
    // With a full path, this flag makes Windows look for the module's own dependencies in the
    // module's folder and not in that of the running program.
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
      REPLY_LOG_ERROR("LoadLibraryExW Fail... with error (%lu)", static_cast<unsigned long>(GetLastError()));
      return false;
    }
    proc_ = reinterpret_cast<InstallProc>(GetProcAddress(module_, entry));
    if (proc_ == nullptr) {
      REPLY_LOG_ERROR("GetProcAddress() failed for %s.", entry);
      return false;
    }
    return true;
  }
  InstallProc proc() const { return proc_; }
  // Hands the reference over to the caller, who then has to call FreeLibrary once; the destructor
  // leaves the module alone from here on.
  HMODULE Keep() {
    keep_ = true;
    return module_;
  }

 private:
  HMODULE module_ = nullptr;
  InstallProc proc_ = nullptr;
  bool keep_ = false;
};

BYTE InstalledFlag(const coreimports::AgentModule& util) {
  auto installed = AGENT_IMPORT(util, GetIsWebServerInstalled);
  BYTE flag = 0;
  if (installed == nullptr || !installed(&flag)) {
    REPLY_LOG_ERROR("GetIsWebServerInstalled failed");
    // A failed call may already have written to the flag; failure counts as not installed.
    flag = 0;
  }
  return flag;
}

// The long form of the configuration folder followed by `file`, narrow, as peerhost.dll takes it.
bool SettingsPath(const coreimports::AgentModule& util, const char* file, std::string& path) {
  auto configDir = AGENT_IMPORT(util, GetClientAgentConfigDir);
  wchar_t folder[kPathChars] = {};
  std::string narrow;
  if (configDir == nullptr || !configDir(folder, kPathChars) || !ConvertWideCharToUTF8(folder, narrow)) {
    REPLY_LOG_ERROR("GetClientAgentConfigDir failed");
    return false;
  }
  REPLY_LOG_INFO("szFilePath: %s", narrow.c_str());
  char longPath[kPathChars] = {};
  const DWORD length = GetLongPathNameA(narrow.c_str(), longPath, kPathChars);
  // 0 means failure. A value of the buffer's size or more is the length that would be needed, and
  // then the buffer holds no usable path.
  if (length == 0 || length >= kPathChars) {
    REPLY_LOG_ERROR("GetLongPathName failed - Error Code (%d).", static_cast<int>(GetLastError()));
    return false;
  }
  path = std::string(longPath, length) + file;
  REPLY_LOG_INFO("Long path szConfigFilePath: %s", path.c_str());
  return true;
}

// The configured first port; anything that is not a port a peer URL could name (no number, 0, above
// 65535) counts as the default, so that a bad setting never publishes port 0.
uint16_t StartPort(const std::wstring& text) {
  // At most five digits get through, so the value stays at or below 99999 and cannot overflow. An
  // empty text, which is also what an empty setting gives, counts as the default.
  if (text.empty() || text.size() > 5) return kDefaultStartPort;
  unsigned long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return kDefaultStartPort;
    value = value * 10 + static_cast<unsigned long>(c - L'0');
  }
  // "70000" passes the length check and is turned down here, and so is "0".
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : kDefaultStartPort;
}

// The ports to try in order: the start port and the nine after it (never past 65535), then the fixed
// range, each port once.
std::vector<uint16_t> CandidatePorts(uint16_t start) {
  std::vector<uint16_t> ports;
  // The 32-bit counter can pass 65535 and end the loop, where a 16-bit one would wrap to 0. From
  // 65533 this gives 65533, 65534 and 65535.
  for (uint32_t port = start; port < static_cast<uint32_t>(start) + kPortsPerRange && port <= 65535; ++port)
    ports.push_back(static_cast<uint16_t>(port));
  for (uint32_t port = kFallbackStartPort; port < kFallbackStartPort + kPortsPerRange; ++port) {
    // Leaves out what the first loop already added: a start of 40005 covers 40005 to 40014, so
    // only 40000 to 40004 follow.
    if (port < start || port >= static_cast<uint32_t>(start) + kPortsPerRange)
      ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

}  // namespace

bool IsWebServerStarted() { return g_bIsWebServerStarted != 0; }

// Tries a bind on all local addresses and closes the socket again, so the answer describes this
// moment and reserves nothing. `error` is set only by a failed bind; for a failure before that it
// stays 0, which SetWebServerPort takes as a reason to stop searching.
BOOL IsPortAvailable(uint16_t port, DWORD* error) {
  REPLY_LOG_INFO("Start");
  if (error != nullptr) *error = 0;
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    REPLY_LOG_ERROR("WSAStartUp Failed(Error = %lu)", static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  // The low byte is the major version and the high byte the minor one, so 2.2 arrives as 0x0202.
  if ((data.wVersion & 0xFF) != 2 || (data.wVersion >> 8) != 2) {
    REPLY_LOG_ERROR("LOBYTE(wsaData.wVersion) != 2 || HIBYTE(wsaData.wVersion) != 2");
    WSACleanup();
    return FALSE;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    WSACleanup();
    return FALSE;
  }
  // The system's bind ignores connections of an earlier server that are still closing; the host's needs
  // this option for the same answer (a socket listening on the port still refuses the bind).
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  REPLY_LOG_DEBUG("Bind with port: %d", static_cast<int>(port));
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (!bound) {
    // Read directly after the bind, before logging or closing the socket can replace the code.
    const int bindError = WSAGetLastError();
    if (error != nullptr) *error = static_cast<DWORD>(bindError);
    REPLY_LOG_ERROR("Bind error: %lu", static_cast<unsigned long>(bindError));
  }
  closesocket(static_cast<SOCKET>(fd));
  WSACleanup();
  if (bound) REPLY_LOG_INFO("Exit.");
  return bound ? TRUE : FALSE;
}

// Writes the first free candidate to listening_ports. TRUE does not mean that a port was found:
// when none is free an empty text is written, which replaces any older port and which the module
// refuses.
BOOL SetWebServerPort(const char* iniPath) {
  REPLY_LOG_INFO("Start");
  if (iniPath == nullptr) {
    REPLY_LOG_ERROR("Invalid input.");
    return FALSE;
  }
  REPLY_LOG_DEBUG("INI File Path: %s", iniPath);
  std::wstring widePath;
  if (!ConvertUTF8ToWideString(iniPath, widePath)) {
    REPLY_LOG_ERROR("Invalid input.");
    return FALSE;
  }
  wchar_t text[kPathChars] = {};
  if (GetPrivateProfileStringW(L"WEB_SERVER_CONFIG_SECTION", L"websrvstartport", L"8080", text, kPathChars,
                               widePath.c_str()) == 0) {
    REPLY_LOG_ERROR("GetPrivateProfileString failed for Webserver");
  }
  std::wstring result;
  for (uint16_t port : CandidatePorts(StartPort(text))) {
    DWORD error = 0;
    if (IsPortAvailable(port, &error)) {
      result = std::to_wstring(port);
      break;
    }
    REPLY_LOG_ERROR("IsPortAvailable failed with Error: %d", static_cast<int>(error));
    // Only a port in use or a denied one is worth a try at the next number. Any other error,
    // including 0 when no socket could be made, would most likely meet the next port too, so the
    // search ends.
    if (error != WSAEADDRINUSE && error != WSAEACCES) {
      REPLY_LOG_ERROR("IsPortAvailable failed on port %u Error(%u).", static_cast<unsigned>(port),
                      static_cast<unsigned>(error));
      break;
    }
    REPLY_LOG_INFO("Try to bind on next port");
  }
  TRACE_LOG(LOG_LEVEL_DEBUG, "agentreply.dll", L"Web Server port: %s", result.c_str());
  if (!WritePrivateProfileStringW(L"WEB_SERVER_CONFIG_SECTION", L"listening_ports", result.c_str(), widePath.c_str())) {
    REPLY_LOG_ERROR("WritePrivateProfileStringW failed for KEY_LISTENING_PORTS.");
  }
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL LoadWebServer() {
  REPLY_LOG_INFO("Start");
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  PeerHost host;
  if (!host.Load(util, "InstallWebServer")) return FALSE;
  const BYTE installed = InstalledFlag(util);
  REPLY_LOG_DEBUG("g_bIsWebServerStarted: %d", static_cast<int>(g_bIsWebServerStarted));
  REPLY_LOG_DEBUG("bIsWebSrvEnabled from ini file: %d", static_cast<int>(installed));
  // Both conditions are needed. If this process started the server but the settings do not report
  // it as installed, the start is gone through again.
  if (g_bIsWebServerStarted && installed != 0) {
    REPLY_LOG_INFO("Exit");
    return TRUE;
  }
  std::string iniPath;
  if (!SettingsPath(util, "ovraadv.ini", iniPath)) return FALSE;
  WORD port = 0;
  auto configuredPort = AGENT_IMPORT(util, GetWebServerPort);
  DWORD error = 0;
  // A port chosen earlier is kept while it is free, so peers can go on using the address they
  // know. The configured start port matters only when this check fails.
  const bool reuse = configuredPort != nullptr && configuredPort(&port) && IsPortAvailable(port, &error);
  if (!reuse && !SetWebServerPort(iniPath.c_str())) {
    REPLY_LOG_ERROR("SetWebServerPort failed");
    return FALSE;
  }
  if (!host.proc()(iniPath.c_str())) {
    REPLY_LOG_ERROR("pfnInstallWebServer Failed");
    return FALSE;
  }
  // The server runs inside the module from now on.
  if (g_hRunningPeerHost == nullptr) {
    // Only one reference is held for the running server. On a repeated start the one taken by this
    // call is given back when `host` goes out of scope.
    g_hRunningPeerHost = host.Keep();
  }
  g_bIsWebServerStarted = 1;
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

BOOL UnloadWebServer() {
  REPLY_LOG_INFO("Start");
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  PeerHost host;
  if (!host.Load(util, "UninstallWebServer")) return FALSE;
  const BYTE installed = InstalledFlag(util);
  REPLY_LOG_DEBUG("g_bIsWebServerStarted: %d", static_cast<int>(g_bIsWebServerStarted));
  REPLY_LOG_DEBUG("bIsWebSrvEnabled from ini: %d", static_cast<int>(installed));
  // Either sign is enough to go on: an installed flag of 1 leads to the module even when this
  // process has started nothing.
  if (g_bIsWebServerStarted != 1 && installed != 1) {
    REPLY_LOG_INFO("Exit");
    return TRUE;
  }
  std::string iniPath;
  if (!SettingsPath(util, "ovraconf.ini", iniPath)) return FALSE;
  REPLY_LOG_INFO("Web server is already started..Need to stop the web server");
  // On failure the flag and the held reference stay as they are, since the server may still be
  // running inside the module, and a later call can try again.
  if (!host.proc()(iniPath.c_str())) {
    REPLY_LOG_ERROR("pfnUninstallWebServer failed");
    return FALSE;
  }
  g_bIsWebServerStarted = 0;
  // Given back only after the module has reported the stop. `host` still has its own reference, so
  // the module stays loaded until this function returns.
  if (g_hRunningPeerHost != nullptr) FreeLibrary(g_hRunningPeerHost);
  g_hRunningPeerHost = nullptr;
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

}  // namespace agentreply
