// The reboot marker InstRes.LST in the program folder, the restart prompt shown to the logged-on
// user, the restart itself, and the file replacements delayed until the next restart.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr const WCHAR* kRebootMarker = L"InstRes.LST";
inline constexpr const WCHAR* kRestartPrompt = L"RESTARTPROMPT.EXE";
// The prompt's exit code when the user chose to restart now.
inline constexpr DWORD kPromptRestartNow = 100;

// The marker exists and is valid; the prompt for its result is shown again (then true).
bool IsRebootRequired();
bool IsRebootRequiredIn(const WCHAR* programFolder);

// Writes the marker for the installer result, schedules its deletion and shows the prompt.
bool PutRebootRequired(int installResult);
bool PutRebootRequiredIn(const WCHAR* programFolder, int installResult);

// Reads the marker's prompt-shown flag and sets it: true when it was set already.
bool IsRebootPromptAlreadyShown();
bool IsRebootPromptAlreadyShownIn(const WCHAR* programFolder);

// Sets the installation status event, shows the prompt that fits the result and restarts Windows
// when the user asks or the agent's automatic-restart setting is on.
void ShowMessage(int installResult);
void ShowMessageIn(const WCHAR* programFolder, int installResult);

// Replaces `existing` by `replacement` at the next restart, or deletes it (replacement null).
bool CopyOnReboot(const WCHAR* existing, const WCHAR* replacement);

// Stops the agent service through its own program (agentsvc.exe -stop) and waits for it.
bool StopCurrentVersionCAService();
bool StopCurrentVersionCAServiceIn(const WCHAR* programFolder);

// How the agent's automatic-restart setting ("rebootonredir") is read and cleared: agentutil's
// calls unless a test installs others (null restores them).
struct RestartSettingAccess {
  bool (*get)(BYTE* value);
  bool (*set)(BYTE value);
};
void SetRestartSettingAccess(const RestartSettingAccess* access);

}  // namespace buildfetch
