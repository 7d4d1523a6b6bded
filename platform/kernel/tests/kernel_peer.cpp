// The other process of the cross-process tests. It works in the system root it inherits and
// reports through the named semaphores "peer.ready" (it is set up) and "peer.done" (it has seen
// what it waited for), which the test creates.
//
//   kernel_peer wait <event>               wait for the event, then report done
//   kernel_peer own-mutex <mutex>          create and own the mutex, report ready, block forever
//   kernel_peer hold-event <event> exit    create the event, report ready, exit holding it
//   kernel_peer hold-event <event> stay    create the event, report ready, block forever
//   kernel_peer get-value <name>           exit with the shared value (low 8 bits)
//   kernel_peer set-value <name> <value>   store the shared value
//   kernel_peer idle-wait <event> <ms>     wait for an event that stays unset; exit with the
//                                          processor time the wait took, in ms (at most 255)
//   kernel_peer first-thread-ends <event>  create the event, end the first thread (ExitThread);
//                                          another thread reports ready once it has, and stays
//   kernel_peer die-at <n>                 run the scenario below, killing itself at the n-th
//                                          fault point inside the table's lock; exit 0 when it
//                                          ran to the end without reaching that point
#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/textconv.h"
#include "platform/kernel/fault_point.h"
#include "platform/kernel/shared_value.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

namespace {

std::wstring Wide(const char* s) { return plat::Utf8ToWideLossy(s); }

void Report(const wchar_t* semaphore) {
  HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, semaphore);
  if (h == nullptr || !ReleaseSemaphore(h, 1, nullptr)) exit(90);
  CloseHandle(h);
}

[[noreturn]] void BlockForever() {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, INFINITE);
  exit(91);
}

DWORD AwaitFirstThread(LPVOID first) {
  // The first thread is joinable; the join returns once the host has let go of it.
  pthread_join(*static_cast<pthread_t*>(first), nullptr);
  Report(L"peer.ready");
  BlockForever();
}

// Creates and owns the mutex, and ends owning it: the mutex is abandoned as the thread goes.
DWORD TakeAndEnd(LPVOID handle) {
  *static_cast<HANDLE*>(handle) = CreateMutexW(nullptr, TRUE, L"Global\\scene.left");
  return 0;
}

// Every kind of change a process makes to the table: it registers, creates (with and without a
// thread record), opens an object another process holds, replaces an object whose only holder
// was killed (the test kills it first), deletes an object with its last handle, drops a hold,
// takes and releases a mutex, and ends a thread that owns one.
int Scenario() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\scene.event");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\scene.mutex");
  HANDLE shared = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\scene.shared");
  HANDLE orphan = CreateEventW(nullptr, TRUE, FALSE, L"Global\\scene.orphan");
  if (event == nullptr || mutex == nullptr || shared == nullptr || orphan == nullptr) return 40;
  if (GetLastError() != ERROR_SUCCESS) return 41;  // the killed holder's object was forgotten
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, L"Global\\scene.sem");
  if (semaphore == nullptr || WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) return 42;
  CloseHandle(semaphore);
  CloseHandle(shared);
  if (!ReleaseMutex(mutex) || WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 43;
  HANDLE left = nullptr;
  HANDLE thread = CreateThread(nullptr, 0, &TakeAndEnd, &left, 0, nullptr);
  if (thread == nullptr || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return 44;
  if (left == nullptr) return 45;
  if (WaitForSingleObject(left, 0) != WAIT_ABANDONED || !ReleaseMutex(left)) return 46;
  CloseHandle(left);
  CloseHandle(event);
  return 0;
}

long CpuMs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 99;
  const std::string command = argv[1];
  const std::wstring name = Wide(argv[2]);
  if (command == "wait") {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (event == nullptr) return 10;
    Report(L"peer.ready");
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 11;
    Report(L"peer.done");
    return 0;
  }
  if (command == "own-mutex") {
    if (CreateMutexW(nullptr, TRUE, name.c_str()) == nullptr) return 20;
    Report(L"peer.ready");
    BlockForever();
  }
  if (command == "hold-event" && argc == 4) {
    if (CreateEventW(nullptr, TRUE, FALSE, name.c_str()) == nullptr) return 30;
    Report(L"peer.ready");
    if (strcmp(argv[3], "exit") == 0) return 0;
    BlockForever();
  }
  if (command == "first-thread-ends") {
    if (CreateEventW(nullptr, TRUE, FALSE, name.c_str()) == nullptr) return 50;
    static pthread_t first = pthread_self();
    if (CreateThread(nullptr, 0, &AwaitFirstThread, &first, 0, nullptr) == nullptr) return 51;
    ExitThread(0);
  }
  if (command == "die-at") {
    plat::kern::DieAtFaultPoint(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
    return Scenario();
  }
  if (command == "get-value") return static_cast<int>(plat::SharedDword(argv[2], 0)->load() & 0xFF);
  if (command == "set-value" && argc == 4) {
    plat::SharedDword(argv[2], 0)->store(static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    return 0;
  }
  if (command == "idle-wait" && argc == 4) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    const long before = CpuMs();
    if (WaitForSingleObject(event, static_cast<DWORD>(strtoul(argv[3], nullptr, 10))) != WAIT_TIMEOUT) return 254;
    const long spent = CpuMs() - before;
    return spent > 253 ? 253 : static_cast<int>(spent);
  }
  return 99;
}
