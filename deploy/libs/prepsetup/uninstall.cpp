// The removal request: starts agentremove silently with a credential made from this machine's data.
// The credential and its key are never logged or stored; their buffers are wiped before the export
// returns.
#include <string.h>

#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/process/process.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace prepsetup {
namespace {

constexpr const WCHAR* kAgentRemove = L"agentremove.exe";
constexpr size_t kGuidBytes = 100;
constexpr size_t kSecretBytes = 260;

// Wipes a secret's bytes when it leaves scope, whatever the path out.
template <class T>
class Wiped {
 public:
  explicit Wiped(T* data, size_t bytes) : data_(data), bytes_(bytes) {}
  ~Wiped() { explicit_bzero(data_, bytes_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  T* data_;
  size_t bytes_;
};

class WipedText {
 public:
  explicit WipedText(std::wstring* text) : text_(text) {}
  ~WipedText() { explicit_bzero(text_->data(), text_->size() * sizeof(WCHAR)); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

 private:
  std::wstring* text_;
};

// The product data, or the MAC address text in its place.
bool ReadFirstValue(char* value) {
  if (GetAvData(value, kSecretBytes)) return true;
  PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Unable to read av data.. going for backup method");
  if (getMAC(value, kSecretBytes)) return true;
  PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Unable to get backup method ... hence returning");
  return false;
}

// The fallback start through the shell, of agentremove.exe in the agent folder.
bool ShellStartAgentRemove(const std::wstring& arguments) {
  PREPSETUP_LOG(LOG_LEVEL_ERROR, L"ExecFile Failed, trying psshellexec");
  std::wstring program;
  if (!AgentFolder(&program)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetClientAgentRootDir Failed ");
    return false;
  }
  program += kAgentRemove;
  if (program.size() >= kPathChars) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"StringCchCatW Failed %d", static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    return false;
  }
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"PathFileExists Failed %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (!ShellStart(program, arguments)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"PsShellExecFile Failed : %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

}  // namespace
}  // namespace prepsetup

using namespace prepsetup;

// Answers true only once agentremove has been started: an exception on the way answers false, as
// nothing was started.
PREPSETUP_API bool PrepSetupUninstall() {
  return Guarded([] {
    char caller[kPathChars] = {};
    const DWORD callerChars = GetModuleFileNameA(nullptr, caller, kPathChars);
    if (callerChars == 0 || callerChars >= kPathChars || !IsSignedByMakerOrUs(caller)) {
      PREPSETUP_LOGA(LOG_LEVEL_ERROR, "Illegal Calling from %s. Exit", caller);
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    char guid[kGuidBytes] = {};
    char value[kSecretBytes] = {};
    BYTE key[kSecretBytes] = {};
    char credential[kSecretBytes] = {};
    Wiped wipeGuid(guid, sizeof(guid));
    Wiped wipeValue(value, sizeof(value));
    Wiped wipeKey(key, sizeof(key));
    Wiped wipeCredential(credential, sizeof(credential));
    GetClientGUID(guid, sizeof(guid));
    if (!ReadFirstValue(value)) return false;
    DWORD keyBytes = sizeof(key);
    if (!DeriveMasterKey(value, guid, key, &keyBytes)) return false;
    if (!GenerateCipher(value, guid, key, static_cast<int>(keyBytes), credential, sizeof(credential), FALSE)) {
      return false;
    }
    if (credential[0] == '\0') {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Empty buffer");
      return false;
    }
    // agentremove reads the credential as its last argument; the text is built whole.
    WCHAR wideCredential[kSecretBytes] = {};
    Wiped wipeWide(wideCredential, sizeof(wideCredential));
    if (!ConvertUTF8ToWideChar(credential, wideCredential, kSecretBytes)) return false;
    std::wstring arguments = std::wstring(L" /silent norvale ") + wideCredential;
    WipedText wipeArguments(&arguments);
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"before calling szUnInstExePath");
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"Path is :%s /silent norvale", kAgentRemove);

    if (BuildfetchRunning()) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Buildfetch is running.. hence returning");
      return false;
    }
    if (!ExecFile(kAgentRemove, 1, SW_HIDE, 0, arguments.c_str()) && !ShellStartAgentRemove(arguments)) {
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"After calling szUnInstExePath");
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Exit");
    return true;
  });
}
