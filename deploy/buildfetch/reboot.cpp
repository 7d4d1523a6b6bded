/*
 * Keeps track of a pending restart through a small marker file in the program folder.
 * PutRebootRequiredIn writes the marker with the installer result and schedules its deletion for
 * the next restart, so a marker that is still there means the restart hasn't happened.
 * IsRebootRequiredIn reads it back, and both hand the result to ShowMessageIn, which picks a
 * prompt, runs it for the logged-on user and may restart Windows. The functions without a folder
 * argument use the folder of the running module.
 */
#include "deploy/buildfetch/reboot.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "agent/core/osversion.h"
#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/entry.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/prodfolder.h"
#include "deploy/buildfetch/userproc.h"
#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/base/shellfolders.h"
#include "platform/process/process.h"
#include "platform/kernel/sync.h"
#include "support/agentutil/agentutil.h"

namespace buildfetch {
namespace {

constexpr WCHAR kMarkerText[] = L"Reboot Required.";
// The marker starts with this text, followed by the 4-byte installer result.
constexpr DWORD kMarkerTextBytes = 34;  // 17 UTF-16 code units with the terminator
// 34 bytes of text and 4 of result put the flag at 38. A new marker ends right there; setting the
// flag makes it 42 bytes long.
constexpr LONG kPromptFlagOffset = 38;
static_assert(sizeof(char16_t) * 17 == kMarkerTextBytes);

const RestartSettingAccess kAgentUtilAccess{GetRebootOnRedirValue, SetRebootOnRedirValue};
// Shared by the whole process and used through this pointer both to read the setting and to clear
// it.
const RestartSettingAccess* gRestartSetting = &kAgentUtilAccess;

// Builds the marker's full path. The empty folder is refused first because back() needs at least
// one character.
bool MarkerPath(const WCHAR* programFolder, std::wstring* path) {
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return false;
  }
  *path = programFolder;
  if (path->back() != L'\\') *path += L'\\';
  *path += kRebootMarker;
  return true;
}

// The marker's text as 17 UTF-16LE code units, whatever the width of WCHAR.
void EncodeMarkerText(BYTE* out) {
  for (size_t i = 0; i < 17; ++i) {
    const unsigned unit = i < 16 ? static_cast<unsigned>(kMarkerText[i]) : 0u;
    // Low byte first: 'R' (0x52) is stored as 52 00.
    out[2 * i] = static_cast<BYTE>(unit & 0xFF);
    out[2 * i + 1] = static_cast<BYTE>(unit >> 8);
  }
}

// Compares without regard to case, and the 17th unit must be 0, so longer text with the same
// beginning doesn't match.
bool MarkerTextMatches(const BYTE* bytes) {
  for (size_t i = 0; i < 17; ++i) {
    const unsigned unit = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    const unsigned want = i < 16 ? static_cast<unsigned>(kMarkerText[i]) : 0u;
    if (std::towlower(static_cast<wint_t>(unit)) != std::towlower(static_cast<wint_t>(want))) return false;
  }
  return true;
}

// Stores the low byte first, so 102 becomes 66 00 00 00. The unsigned copy keeps the shifts well
// defined for negative results too.
void PutLe32(BYTE* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(v >> (8 * i));
}

int32_t GetLe32(const BYTE* in) {
  uint32_t v = 0;
  // Each byte is widened to 32 unsigned bits before the shift, so a high top byte can't run into a
  // sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

// ReadFile also succeeds at the end of a file, with fewer bytes. The count is what exposes a
// marker that is too short.
bool ReadExactly(HANDLE file, BYTE* buffer, DWORD bytes) {
  DWORD read = 0;
  return ReadFile(file, buffer, bytes, &read, nullptr) && read == bytes;
}

bool WriteExactly(HANDLE file, const BYTE* buffer, DWORD bytes) {
  DWORD written = 0;
  return WriteFile(file, buffer, bytes, &written, nullptr) && written == bytes;
}

// A failed query counts as "not a server", and ShowMessageIn then goes on to the automatic-restart
// setting.
bool IsServerEdition() {
  bool server = false;
  return IsServerOS(&server) && server;
}

// Decides how RestartWindows restarts: these ids use MySystemShutdown, the others shutdown.exe.
bool IsXpEdition() {
  const DWORD id = GetOSID();
  return id == 50013 || id == 50015 || id == 50016;
}

// Opens the event but doesn't create it. If no process has made it, that is logged and the prompt
// goes ahead.
void SignalStatusEvent() {
  BF_LOG(kLogInfo, L"Open and signal event AV_INST_STATUS_EVENT.");
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, kInstallStatusEvent);
  if (event == nullptr) {
    BF_LOG(kLogError, L"OpenEvent failed");
    return;
  }
  SetEvent(event);
  CloseHandle(event);
}

void RestartWindows(const WCHAR* programFolder, bool autoRestart) {
  // The service is asked to stop before the restart is requested, but a failure here doesn't hold
  // the restart back.
  if (!StopCurrentVersionCAServiceIn(programFolder))
    BF_LOG(kLogError, L"StopCurrentVersionCAService failed continue...");
  BF_LOG(kLogInfo, L"Auto restarting this system.");
  WCHAR system[MAX_PATH] = {};
  std::wstring shutdown;
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // For a buffer that is too small the call returns the size needed, hence the upper bound.
  // Without a usable folder the bare name shutdown.exe remains.
  if (n > 0 && n < MAX_PATH) shutdown = system;
  if (!shutdown.empty() && shutdown.back() != L'\\') shutdown += L'\\';
  shutdown += L"shutdown.exe";
  BF_LOG(kLogDebug, L"Check existence of (%s).", shutdown.c_str());
  // The answer goes only to the log; the restart is attempted either way.
  const bool exists = GetFileAttributesW(shutdown.c_str()) != INVALID_FILE_ATTRIBUTES;
  BF_LOG(kLogDebug, L"Existence check of (%s) iRet (%d), returns ErrCode (%u).", shutdown.c_str(), exists ? 0 : -1,
         static_cast<unsigned>(exists ? 0 : GetLastError()));
  if (IsXpEdition()) {
    BF_LOG(kLogInfo, L"OS is XP");
    if (MySystemShutdown() == 0) {
      BF_LOG(kLogError, L"MySystemShutdown failed.");
      return;
    }
  } else {
    DWORD code = 0;
    // /r restarts instead of shutting down, and /t 0 does so without a delay.
    if (!MyShellExec(shutdown.c_str(), L"open", L"/r /t 0", SW_HIDE, 0, &code)) {
      BF_LOG(kLogError, L"MyShellExec fails. (Err -> %u)", static_cast<unsigned>(GetLastError()));
      return;
    }
  }
  // Reached only after the restart was requested. Clearing the setting makes it serve for one
  // automatic restart; the failure paths above leave it set, and so does a restart chosen by the
  // user.
  if (autoRestart) gRestartSetting->set(0);
}

}  // namespace

// The pointer is kept, not the structure, so the caller's object must live until another is set or
// null restores the default.
void SetRestartSettingAccess(const RestartSettingAccess* access) {
  gRestartSetting = access != nullptr ? access : &kAgentUtilAccess;
}

bool CopyOnReboot(const WCHAR* existing, const WCHAR* replacement) {
  if (existing == nullptr || existing[0] == L'\0') {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  if (replacement != nullptr) {
    BF_LOG(kLogInfo, L"Copying (%s) file into (%s).", existing, replacement);
    // The move is carried out at the next start, so `existing` must stay where it is until then.
    MoveFileExW(existing, replacement, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
    BF_LOG(kLogInfo, L"NT (%s) <- (%s)", replacement, existing);
  } else {
    BF_LOG(kLogInfo, L"Deleting (%s) file.", existing);
    // With the delay flag, a null target means deletion at the next start; PutRebootRequiredIn
    // uses this for the marker.
    MoveFileExW(existing, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    BF_LOG(kLogInfo, L"NT () <- (%s)", existing);
  }
  return true;
}

bool StopCurrentVersionCAService() { return StopCurrentVersionCAServiceIn(ModuleFolder().c_str()); }

bool StopCurrentVersionCAServiceIn(const WCHAR* programFolder) {
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed. Failed to Stop Vuzori Dirad.");
    return false;
  }
  std::wstring program(programFolder);
  if (program.back() != L'\\') program += L'\\';
  program += L"agentsvc.exe";
  BF_LOG(kLogInfo, L"Stopping Vuzori Dirad (%s).", program.c_str());
  // The program is named apart and quoted in its command line: a folder with blanks stays one path.
  const std::wstring line = L"\"" + program + L"\" -stop";
  if (!ExecFile(program.c_str(), 0, SW_HIDE, 1, line.c_str())) {
    BF_LOG(kLogError, L"ExecFile Failed. Failed to stop Vuzori Dirad.");
    return false;
  }
  return true;
}

bool PutRebootRequired(int installResult) { return PutRebootRequiredIn(ModuleFolder().c_str(), installResult); }

bool PutRebootRequiredIn(const WCHAR* programFolder, int installResult) {
  std::wstring path;
  if (!MarkerPath(programFolder, &path)) return false;
  // CREATE_ALWAYS empties an older marker and so drops its prompt-shown flag: a new result may
  // prompt again. With no sharing, others can't open the file while it is half written.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BF_LOG(kLogError, L"_open(%s) failed - Error Code (%d).", path.c_str(), static_cast<int>(GetLastError()));
    return false;
  }
  BYTE text[kMarkerTextBytes] = {};
  EncodeMarkerText(text);
  // If this or the next write fails, the short file stays behind, but IsRebootRequiredIn rejects
  // it because it can't read all 38 bytes.
  if (!WriteExactly(file, text, kMarkerTextBytes)) {
    BF_LOG(kLogError, L"_write failed - Error Code (%d).", static_cast<int>(GetLastError()));
    CloseHandle(file);
    return false;
  }
  BYTE result[4] = {};
  PutLe32(result, installResult);
  if (!WriteExactly(file, result, 4)) {
    BF_LOG(kLogError, L"_write 2 failed - Error Code (%d).", static_cast<int>(GetLastError()));
    CloseHandle(file);
    return false;
  }
  // The file must be closed before ShowMessageIn: for result 109 that opens the marker again,
  // which this unshared handle would block.
  CloseHandle(file);
  WCHAR shortPath[MAX_PATH] = {};
  // The file has to exist for this lookup. When no short path can be had, or it doesn't fit, the
  // long path is used.
  const DWORD n = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  const std::wstring target = (n > 0 && n < MAX_PATH) ? std::wstring(shortPath) : path;
  BF_LOG(kLogInfo, L"calling CopyOnReboot with (%s).", target.c_str());
  if (!CopyOnReboot(target.c_str(), nullptr)) {
    BF_LOG(kLogError, L"CopyOnReboot failed.");
    return false;
  }
  BF_LOG(kLogInfo, L"calling ShowMessage.");
  // The prompt's outcome isn't returned, so true means that the marker was written and its
  // deletion requested, not that the user saw anything.
  ShowMessageIn(programFolder, installResult);
  BF_LOG(kLogInfo, L"ShowMessage completed.");
  return true;
}

bool IsRebootRequired() { return IsRebootRequiredIn(ModuleFolder().c_str()); }

// More than a query: a valid marker also writes error log code 502 and shows the prompt, which can
// end in a restart.
bool IsRebootRequiredIn(const WCHAR* programFolder) {
  std::wstring path;
  if (!MarkerPath(programFolder, &path)) return false;
  BF_LOG(kLogInfo, L"calling _open(%s).", path.c_str());
  // Sharing for reading and writing lets this open succeed beside another handle that is updating
  // the flag.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BF_LOG(kLogInfo, L"Reboot not required. Exit.");
    return false;
  }
  BYTE text[kMarkerTextBytes] = {};
  BYTE result[4] = {};
  if (!ReadExactly(file, text, kMarkerTextBytes)) {
    BF_LOG(kLogError, L"_read failed - Error Code (%d).", static_cast<int>(GetLastError()));
    BF_LOG(kLogInfo, L"Reboot not required. Exit.");
    CloseHandle(file);
    return false;
  }
  if (!ReadExactly(file, result, 4)) {
    BF_LOG(kLogError, L"_read 2 failed - Error Code (%d).", static_cast<int>(GetLastError()));
    BF_LOG(kLogInfo, L"Reboot not required. Exit.");
    CloseHandle(file);
    return false;
  }
  CloseHandle(file);
  // A file of the right length but with other text is not taken for a marker.
  if (!MarkerTextMatches(text)) {
    BF_LOG(kLogInfo, L"String compare failed. So reboot is not required. Exit.");
    return false;
  }
  const int stored = GetLe32(result);
  BF_LOG(kLogInfo, L"STR_REBOOT_REQUIRED string found in INSTRES_LST file. (iInstallResCode : %d)", stored);
  WriteErrorLogInJson(502);
  ShowMessageIn(programFolder, stored);
  return true;
}

bool IsRebootPromptAlreadyShown() { return IsRebootPromptAlreadyShownIn(ModuleFolder().c_str()); }

// Tests and sets the flag in one call. On a new 38-byte marker the read finds nothing, 1 is
// written and the answer is false; the next call reads 1 and answers true. Failures also give
// false, so that a prompt is shown rather than lost.
bool IsRebootPromptAlreadyShownIn(const WCHAR* programFolder) {
  std::wstring path;
  if (!MarkerPath(programFolder, &path)) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    BF_LOG(kLogError, L"_open(%s) failed - Error Code (%d).", path.c_str(), static_cast<int>(GetLastError()));
    return false;
  }
  if (SetFilePointer(file, kPromptFlagOffset, nullptr, FILE_BEGIN) != static_cast<DWORD>(kPromptFlagOffset)) {
    BF_LOG(kLogError, L"_lseek failed - Error Code (%d).", static_cast<int>(GetLastError()));
    BF_LOG(kLogInfo, L"Reboot not required. Exit.");
    CloseHandle(file);
    return false;
  }
  BYTE flag[4] = {};
  DWORD read = 0;
  // At the end of the file nothing is read and the flag stays 0.
  if (ReadFile(file, flag, 4, &read, nullptr) && read == 4 && GetLe32(flag) == 1) {
    BF_LOG(kLogInfo, L"Reboot prompt already shown. Exit.");
    CloseHandle(file);
    return true;
  }
  PutLe32(flag, 1);
  // A successful read of another value has moved the position to 42, so it is set back to 38
  // before writing.
  if (SetFilePointer(file, kPromptFlagOffset, nullptr, FILE_BEGIN) != static_cast<DWORD>(kPromptFlagOffset) ||
      !WriteExactly(file, flag, 4)) {
    BF_LOG(kLogError, L"_write failed - Error Code (%d).", static_cast<int>(GetLastError()));
  } else {
    BF_LOG(kLogInfo, L"Exit");
  }
  CloseHandle(file);
  return false;
}

void ShowMessage(int installResult) { ShowMessageIn(ModuleFolder().c_str(), installResult); }

void ShowMessageIn(const WCHAR* programFolder, int installResult) {
  // Success needs no restart, and it returns before the status event is signalled.
  if (installResult == 1) {
    BF_LOG(kLogInfo, L"iInstallationResult is INST_VZ_SUCCESS.");
    return;
  }
  // Signalled before the result is sorted, so waiting processes are told even when the result has
  // no prompt.
  SignalStatusEvent();
  // A prompt already on screen ends this call, and with it an automatic restart that the result
  // might have led to.
  if (IsProcessRunning(kRestartPrompt)) {
    BF_LOG(kLogInfo, L"RESTARTPROMPT.EXE is already running. Exit.");
    return;
  }
  BF_LOG(kLogInfo, L"Calling GetModulePath.");
  if (programFolder == nullptr || programFolder[0] == L'\0') {
    BF_LOG(kLogError, L"GetModulePath failed.");
    return;
  }
  std::wstring program(programFolder);
  if (program.back() != L'\\') program += L'\\';
  program += kRestartPrompt;

  const WCHAR* argument = nullptr;
  bool autoRestart = false;
  switch (installResult) {
    case 102:
    case 106:
    case 126:
    case 134:
    case 138:
      BF_LOG(kLogInfo, L"Preparing to show normal reboot message.");
      argument = L"BUILDFETCH=MSG_MANUAL_REBOOT_UPGRADE";
      // On a server the setting isn't even read; the restart there is left to the prompt.
      if (IsServerEdition()) {
        BF_LOG(kLogInfo, L"Server OS. So do not auto restart the system.");
      } else {
        BF_LOG(kLogInfo, L"Not a server OS. So check for Reboot Flag.");
        BYTE flag = 0;
        const bool read = gRestartSetting->get(&flag);
        BF_LOG(kLogInfo, L"Reboot Flag is %s.", read && flag != 0 ? L"TRUE" : L"FALSE");
        // A setting that can't be read counts as off, and the manual prompt stays chosen.
        if (read && flag != 0) {
          BF_LOG(kLogInfo, L"Restarting automatically.");
          WriteErrorLogIn(programFolder, 33);
          argument = L"BUILDFETCH=MSG_AUTO_REBOOT";
          autoRestart = true;
        }
      }
      break;
    case 109:
      // Limits this result to one prompt per marker. The check sets the flag itself, so it is
      // already set before the prompt starts.
      if (IsRebootPromptAlreadyShownIn(programFolder)) {
        BF_LOG(kLogInfo, L"Reboot required prompt already shown");
        return;
      }
      BF_LOG(kLogInfo, L"Preparing to show normal reboot message.");
      argument = L"BUILDFETCH=MSG_MANUAL_REBOOT_FAILED_UNINST";
      break;
    case 110:
      BF_LOG(kLogInfo, L"preparing to show native message.");
      argument = L"BUILDFETCH=MSG_MANUAL_REBOOT_NATIVE";
      break;
    case 201:
      BF_LOG(kLogInfo, L"Preparing to show file corrupt message.");
      argument = L"BUILDFETCH=MSG_MANUAL_REBOOT_CORRUPT";
      break;
    default:
      BF_LOG(kLogInfo, L"default case. return.");
      return;
  }
  const std::wstring commandLine = L"\"" + program + L"\" " + argument;
  BF_LOG(kLogInfo, L"Exe path with command line: (%s)", commandLine.c_str());
  // Starts at 0 so that a launch that leaves it untouched isn't taken for the prompt's 100.
  DWORD exitCode = 0;
  if (!LP_CreateProcessInContextOfLogedUser(commandLine.c_str(), 1, &exitCode)) {
    BF_LOG(kLogError, L"LP_CreateProcessInContextOfLogedUser Failed.ErrorCode:(%lu), ExitCode(%lu)",
           static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(exitCode));
  } else {
    BF_LOG(kLogInfo, L"CreateProcessW successful. Process Exit code (%u)", static_cast<unsigned>(exitCode));
  }
  // An automatic restart goes ahead whatever the prompt returned, even if it couldn't be started;
  // otherwise only exit code 100 leads here.
  if (exitCode == kPromptRestartNow || autoRestart) RestartWindows(programFolder, autoRestart);
  BF_LOG(kLogInfo, L"Displaying MessageBox completed.");
  BF_LOG(kLogInfo, L"End.");
}

}  // namespace buildfetch
