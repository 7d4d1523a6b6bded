// Internal to the process starter: what a process handle stands for, and the reaper that completes
// it when the process ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/threads.h"  // STILL_ACTIVE
#include "platform/kernel/waitable.h"
#include "platform/wintypes.h"

namespace plat::proc {

// The environment variable that names a child's exit-code pipe: "<starter's pid>:<descriptor>:<the
// pipe's inode>".
inline constexpr char kExitRecordVar[] = "AGENT_EXIT_RECORD";

// Leaves the calling process's full exit code in the pipe its starter named, if the starter is
// still its parent and the descriptor is still that pipe (a grandchild that inherited the variable,
// or a program that reused the descriptor, writes nothing).
void RecordOwnExitCode(UINT exitCode);

class ProcessObject : public CompletionObject {
 public:
  // `child`: started by this process, so the layer reaps it and learns its exit code; otherwise an
  // outside process opened by id, whose end is seen but whose exit code is not.
  ProcessObject(pid_t pid, int pidfd, bool child)
      : pid_(pid), pidfd_(pidfd), child_(child), thread_(std::make_shared<CompletionObject>()) {}
  ~ProcessObject() override;

  // The handle object of the process's first thread, which ends with the process here; a distinct
  // object, so that waiting for all of both handles works as it does on the system.
  const std::shared_ptr<CompletionObject>& thread() const { return thread_; }
  bool valid() const { return CompletionObject::valid() && thread_->valid(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool child() const { return child_; }

  // STILL_ACTIVE until the reaper has seen the end.
  std::atomic<DWORD> exitCode{STILL_ACTIVE};

  // Ends the process with `code` unless it has already ended; false with the system's error (the
  // last error is not set). Whether TerminateProcess came first and which exit code the reaper
  // records are decided under one lock, so that its answer and the exit code always agree.
  bool Terminate(DWORD code, DWORD& error);
  // Records the exit code of a child that the reaper has reaped: the host's status (null when it
  // could not be had) or, when a TerminateProcess came first, the code that call asked for.
  void RecordEnd(const siginfo_t* status);

  // The read end (non-blocking) of the pipe the child was told to leave its full exit code in; the
  // object owns it and reads it once the child has ended.
  void SetExitRecord(int readFd) { exitRecord_ = readFd; }

 private:
  pid_t pid_;
  int pidfd_;
  bool child_;
  std::mutex endMutex_;
  bool terminated_ = false;  // a TerminateProcess found the process running and signalled it
  DWORD terminateCode_ = 0;  // the code that first one asked for
  int exitRecord_ = -1;      // read end of the exit-code pipe, or -1
  std::shared_ptr<CompletionObject> thread_;
};

// Follows the process until it ends, then records its exit code (reaping a child) and completes the
// object. The reaper keeps the object alive until then, so a child whose handles were all closed
// is still reaped. False when the host refuses to watch one more process (the caller gives up on it).
bool Watch(std::shared_ptr<ProcessObject> process);
// The object of a process that is being followed, by id, or null.
std::shared_ptr<ProcessObject> FindWatched(pid_t pid);

}  // namespace plat::proc
