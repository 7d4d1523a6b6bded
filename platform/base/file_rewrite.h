// Replacing a file's content when several threads and processes may write it at once (settings
// files, the tenant file, version and record files).
//
// A writer locks the file, reads it, builds the new content from what it read, writes that to a
// temporary file of its own beside it and renames the temporary file over the file, still under
// the lock. Readers take no lock: they see the old file or the new one, whole. Writers never lose
// each other's change, because each one reads what the previous one renamed into place.
//
// The lock is flock() on the file itself (on its folder while there is no file yet), so it is
// released by the host however its holder ends. A writer that waited for the lock of a file that
// has since been replaced notices and locks the new file instead.
//
// The temporary file is created exclusively and readable by the owner only, under a name that
// carries its writer's process id, the process's start time, its thread and a counter. A writer
// that is killed half-way leaves its temporary file behind; the next rewrite in that folder
// removes every such file whose writer is gone (never one of a writer still running).
//
// A new file is readable and writable by its owner only. A rewritten file keeps its mode (a
// secret file loses any access by others) and the facts the system keeps for it (attributes,
// creation time): to the system it is the same file, changed in place. A read-only file is not
// rewritten.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/wintypes.h"

namespace plat {

enum class EditOutcome {
  kReplace,  // the edit put the new content in its output
  kKeep,     // nothing to change: the file stays as it is (and is not created)
  kRefuse,   // the rewrite fails; the edit has set the last error
};

// `current` is the file's content, or null when there is no file.
using FileEdit = std::function<EditOutcome(const std::string* current, std::string& replacement)>;

// The step at which a rewrite failed, for callers that report their own codes per step.
enum class RewriteStep {
  kNone,  // it did not fail
  kOpen,  // mapping the path, opening or locking the file or its folder
  kRead,
  kEdit,
  kWrite,  // writing, flushing or renaming the new content
};

struct RewriteResult {
  RewriteStep failed = RewriteStep::kNone;
  DWORD error = ERROR_SUCCESS;  // the system's error code of the failure; also the last error
  bool ok() const { return failed == RewriteStep::kNone; }
};

struct RewriteOptions {
  // The file holds secrets: a rewrite leaves it readable by its owner only whatever its mode was.
  bool ownerOnly = false;
  // A file larger than this is not read (ERROR_INVALID_DATA at the read step).
  size_t maxBytes = SIZE_MAX;
};

// Rewrites the file at a host path. On failure the file is as it was and no temporary file is left.
RewriteResult RewriteHostFile(const std::string& hostPath, const FileEdit& edit, const RewriteOptions& options = {});
// The same for a Windows path, mapped with the length rules of the file functions.
RewriteResult RewriteFile(const WCHAR* path, const FileEdit& edit, const RewriteOptions& options = {});

// The start time of a running process (clock ticks since boot, as /proc gives it); false when no
// such process runs (a process that has exited and is not yet reaped has ended).
bool ProcessStartTime(pid_t pid, uint64_t& startTime);

// The name of a temporary file of the writer (pid, start time, thread, counter) for `hostPath`.
std::string RewriteTempName(const std::string& hostPath, pid_t pid, uint64_t startTime, uint64_t thread,
                            uint64_t counter);

}  // namespace plat
