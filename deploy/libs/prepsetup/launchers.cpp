// The exports that start buildfetch, test whether it runs and name the installer's activity list.
#include <cwchar>
#include <exception>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/process/process.h"
#include "platform/process/shellexec.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace prepsetup {

// The second way to start a program when creating its process failed: through the shell, hidden,
// with the path quoted and both texts in UTF-8.
bool ShellStart(const std::wstring& program, const std::wstring& arguments) {
  std::string file;
  std::string parameters;
  // Just the path is quoted; `arguments` holds several words that must stay apart. If either text
  // cannot be converted, nothing is started.
  if (!WideToUtf8Text(L"\"" + program + L"\"", &file) || !WideToUtf8Text(arguments, &parameters)) return false;
  SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof(info);
  // Keeps the shell from showing its own error box, so a failure is seen in the result alone.
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  return ShellExecuteExA(&info) != FALSE;
}

namespace {

// A bare file name. StartBuildfetch lets ExecFile put the agent's folder in front of it, while
// PrepSetupInstall builds the full path itself because its second way, ShellStart, needs it too.
constexpr const WCHAR* kBuildfetch = L"buildfetch.exe";

void AppendSlash(std::wstring* address) {
  // An empty address stays empty; a lone "/" would look like an address to the sharing below.
  if (!address->empty() && address->back() != L'/') *address += L'/';
}

// Fills whichever of the two is empty with the other.
void ShareAddress(std::wstring* first, std::wstring* second) {
  // Two empty addresses stay empty, so callers must have ruled that case out before. No "/" is
  // added here.
  if (first->empty()) {
    *first = *second;
  } else if (second->empty()) {
    *second = *first;
  }
}

// The service-pack pair: the "/" goes on the first, which the second then takes when empty.
void ShareSpAddress(std::wstring* first, std::wstring* second) {
  if (first->empty()) {
    *first = *second;
    return;
  }
  AppendSlash(first);
  if (second->empty()) *second = *first;
}

// The common end of every launcher: log the text and start buildfetch, never waiting for it.
bool StartBuildfetch(const std::wstring& arguments) {
  PREPSETUP_LOG(LOG_LEVEL_INFO, L"before calling ExecFile");
  PREPSETUP_LOG(LOG_LEVEL_INFO, L"Path is :%s", arguments.c_str());
  // The 1 makes the name relative to the agent's folder and the 0 means no waiting. True therefore
  // says that the process was created, not that buildfetch did its work. There is no second try
  // through the shell here.
  if (!ExecFile(kBuildfetch, 1, SW_SHOWNORMAL, 0, arguments.c_str())) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"ExecFile Failed");
    return false;
  }
  PREPSETUP_LOG(LOG_LEVEL_INFO, L"After calling NorvaleInstaller");
  PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Exit");
  return true;
}

// Returns false so that an export can log and leave in one statement.
bool RefuseNull() {
  PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL Parameter received");
  return false;
}

// An address refused on conversion must not leave buildfetch a command line without addresses:
// such a launcher starts nothing.
bool NothingLeft(bool refused, std::initializer_list<const std::wstring*> addresses) {
  if (!refused) return false;
  for (const std::wstring* a : addresses) {
    if (!a->empty()) return false;
  }
  PREPSETUP_LOG(LOG_LEVEL_ERROR, L"No usable address");
  return true;
}

}  // namespace
}  // namespace prepsetup

using namespace prepsetup;

PREPSETUP_API bool PrepSetupInstall(const char* first, const char* second, DWORD useStored) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    // With `useStored` 1 the second address may be null, as neither is used and the argument is
    // just "1". The first must not be null even then.
    if (first == nullptr || (second == nullptr && useStored != 1)) return RefuseNull();
    bool refusedFirst = false, refusedSecond = false;
    const std::wstring a = ConvertAddress(first, kAddressChars, &refusedFirst);
    const std::wstring b = ConvertAddress(second, kAddressChars, &refusedSecond);
    if (useStored != 1 && NothingLeft(refusedFirst || refusedSecond, {&a, &b})) return false;
    std::wstring folder;
    if (!AgentFolder(&folder)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetClientAgentRootDir Failed");
      return false;
    }
    const std::wstring program = folder + kBuildfetch;
    const std::wstring arguments = useStored == 1 ? std::wstring(L"1") : a + L" " + b;
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"before calling ExecFile");
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"Path is :%s %s", program.c_str(), arguments.c_str());
    // If the process cannot be created, the same program and arguments are tried once more through
    // the shell; the export fails when both ways do. Neither way waits for the program to end.
    if (!ExecFile(program.c_str(), 0, SW_SHOWNORMAL, 0, arguments.c_str())) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"ExecFile Failed");
      if (!ShellStart(program, arguments)) {
        PREPSETUP_LOG(LOG_LEVEL_ERROR, L"PsShellExecFile Failed exe : %s", program.c_str());
        PREPSETUP_LOG(LOG_LEVEL_ERROR, L"PsShellExecFile Failed param : %s", arguments.c_str());
        return false;
      }
    }
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"After calling NorvaleInstaller");
    return true;
  });
}

PREPSETUP_API bool PrepSetupApplyPatch(const char* first, const char* second) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (first == nullptr || second == nullptr || (*first == '\0' && *second == '\0')) return RefuseNull();
    bool r1 = false, r2 = false;
    std::wstring a = ConvertAddress(first, kAddressChars, &r1);
    std::wstring b = ConvertAddress(second, kAddressChars, &r2);
    if (NothingLeft(r1 || r2, {&a, &b})) return false;
    ShareSpAddress(&a, &b);
    return StartBuildfetch(a + L" " + b + L" -CASP");
  });
}

PREPSETUP_API bool PrepSetupApplySPAndInstallAV(const char* spFirst, const char* spSecond, const char* avFirst,
                                                const char* avSecond) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (spFirst == nullptr || spSecond == nullptr || avFirst == nullptr || avSecond == nullptr ||
        (*spFirst == '\0' && *spSecond == '\0') || (*avFirst == '\0' && *avSecond == '\0')) {
      return RefuseNull();
    }
    bool r1 = false, r2 = false, r3 = false, r4 = false;
    std::wstring sp1 = ConvertAddress(spFirst, kSpAddressChars, &r1);
    std::wstring sp2 = ConvertAddress(spSecond, kSpAddressChars, &r2);
    std::wstring av1 = ConvertAddress(avFirst, kAvAddressChars, &r3);
    std::wstring av2 = ConvertAddress(avSecond, kAvAddressChars, &r4);
    // Each pair is tested by itself, because a usable antivirus address cannot stand in for a
    // missing service-pack one, nor the other way round.
    if (NothingLeft(r1 || r2, {&sp1, &sp2}) || NothingLeft(r3 || r4, {&av1, &av2})) return false;
    ShareSpAddress(&sp1, &sp2);
    ShareAddress(&av1, &av2);
    const std::wstring arguments = sp1 + L"[#^#]" + av1 + L" " + sp2 + L"[#^#]" + av2 + L" -CASP";
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"wszBuildfetchExePath : %s ", arguments.c_str());
    return StartBuildfetch(arguments);
  });
}

// Unlike in PrepSetupApplyPatch, an empty address is not filled from the other: the two are forms
// of one build address and are rewritten separately.
PREPSETUP_API bool PrepSetupApplySpecialPatch(const char* build, const char* buildIp) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (build == nullptr || buildIp == nullptr) return RefuseNull();
    bool r1 = false, r2 = false;
    std::wstring a = ConvertAddress(build, kAddressChars, &r1);
    std::wstring b = ConvertAddress(buildIp, kAddressChars, &r2);
    if (NothingLeft(r1 || r2, {&a, &b})) return false;
    // The rewrite works in place in a buffer of one path.
    auto rewrite = [](std::wstring* address, const WCHAR* failure) {
      WCHAR buffer[kAddressChars] = {};
      // Copies at most kAddressChars - 1 characters into a zeroed buffer, so the text always ends.
      // The address is replaced only after a successful rewrite; a failure is logged and the
      // launch goes on with the address as it was converted.
      std::wcsncpy(buffer, address->c_str(), kAddressChars - 1);
      if (ModifyServerURL(buffer, kAddressChars)) {
        address->assign(buffer);
      } else {
        PREPSETUP_LOG(LOG_LEVEL_ERROR, L"%s", failure);
      }
    };
    rewrite(&a, L"ModifyServerURL failed for Build URL.");
    rewrite(&b, L"ModifyServerURL failed for Build URL in IP form.");
    return StartBuildfetch(a + L" " + b + L" -CASSP");
  });
}

PREPSETUP_API bool PrepSetupApplyUpgrade(const char* updateAgent, const char* internet) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (updateAgent == nullptr || internet == nullptr || (*updateAgent == '\0' && *internet == '\0')) {
      return RefuseNull();
    }
    bool r1 = false, r2 = false;
    std::wstring a = ConvertAddress(updateAgent, kAddressChars, &r1);
    std::wstring b = ConvertAddress(internet, kAddressChars, &r2);
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"wszUAUrl : %s", a.c_str());
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"wszInternetUrl : %s", b.c_str());
    if (NothingLeft(r1 || r2, {&a, &b})) return false;
    ShareAddress(&a, &b);
    return StartBuildfetch(a + L" " + b + L" -CAUPG");
  });
}

// Passes both addresses on as converted, with no sharing between them and no added "/"; nulls are
// refused, as is a pair in which a refusal leaves nothing usable.
PREPSETUP_API bool PrepSetupInstallNewClientRp(const char* first, const char* second) {
  return Guarded([&] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    if (first == nullptr || second == nullptr) return RefuseNull();
    bool r1 = false, r2 = false;
    const std::wstring a = ConvertAddress(first, kAddressChars, &r1);
    const std::wstring b = ConvertAddress(second, kAddressChars, &r2);
    if (NothingLeft(r1 || r2, {&a, &b})) return false;
    return StartBuildfetch(a + L" " + b + L" -carpupg");
  });
}

PREPSETUP_API bool PrepSetupIsBuildfetchRunning() {
  return Guarded([] {
    if (!BuildfetchRunning()) {
      // Not running is an ordinary answer, though it is logged as an error. BuildfetchRunning asks
      // for the versioned event name first and the plain one last.
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"OpenEvent failed - Error Code (%d).", static_cast<int>(GetLastError()));
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"OpenEvent successful.");
    return true;
  });
}

// Builds the name from the agent's folder without looking whether the file exists. The caller's
// buffer must hold kPathChars characters and is written on success alone.
PREPSETUP_API bool PrepSetupInstallerLogFilePath(WCHAR* path) {
  return Guarded([&] {
    if (path == nullptr) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL Parameters Received");
      return false;
    }
    std::wstring full;
    if (!AgentFolder(&full)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetClientAgentRootDir Failed");
      return false;
    }
    full += L"instact.lst";
    // The caller's buffer holds one path: a path that does not fit fails instead of being cut.
    if (full.size() >= kPathChars) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Installer log file Path too long");
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_INFO, L"Installer log file Path is:%s", full.c_str());
    // The extra character is the terminator. As the length is below kPathChars here, the copy
    // fills at most the whole buffer.
    std::wmemcpy(path, full.c_str(), full.size() + 1);
    return true;
  });
}
