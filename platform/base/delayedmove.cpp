/*
 * Checks a delayed move's arguments and passes it to the recorder set through
 * SetDelayedMoveRecorder, refusing it while there is none.
 */
#include "platform/base/delayedmove.h"

#include <atomic>

#include "platform/base/files.h"

namespace plat {
namespace {

std::atomic<DelayedMoveRecorder> g_recorder{nullptr};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

void SetDelayedMoveRecorder(DelayedMoveRecorder recorder) { g_recorder.store(recorder); }

BOOL RecordDelayedMove(const WCHAR* from, const WCHAR* to, DWORD flags) {
  const DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH;
  if (from == nullptr || (flags & ~known) != 0) return Fail(ERROR_INVALID_PARAMETER);
  // Loaded once, so that the null test and the call use the same pointer even if another thread
  // replaces the recorder.
  DelayedMoveRecorder recorder = g_recorder.load();
  if (recorder == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (GetFileAttributesW(from) == INVALID_FILE_ATTRIBUTES) return FALSE;  // the error of the lookup
  return recorder(from, to, flags);
}

}  // namespace plat
