// Moves and deletions delayed until the next restart (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT).
// The system keeps them in the registry (PendingFileRenameOperations of the session manager's key),
// so the layer's registry library records them when it is loaded; a program without it gets the
// flag refused (ERROR_INVALID_PARAMETER). `tools/sysroot restart` carries them out.
#pragma once

#include "platform/wintypes.h"

namespace plat {

// Records one delayed move (`to` null: a deletion) for the next restart; the flags as given.
using DelayedMoveRecorder = BOOL (*)(const WCHAR* from, const WCHAR* to, DWORD flags);
void SetDelayedMoveRecorder(DelayedMoveRecorder recorder);

// MoveFileExW's delayed form: the source must exist; MOVEFILE_COPY_ALLOWED cannot be delayed.
BOOL RecordDelayedMove(const WCHAR* from, const WCHAR* to, DWORD flags);

}  // namespace plat
