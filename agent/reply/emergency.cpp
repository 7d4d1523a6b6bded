#include "agent/reply/emergency.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/core/taskqueue.h"
#include "agent/reply/replylog.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

namespace {

constexpr size_t kMaxEmergencies = 500;
constexpr DWORD kNotifyServerForceSync = 29;
constexpr DWORD kNotifyServerDisconnectClient = 30;
constexpr DWORD kEmergencyForceSync = 26;
// A forced synchronisation is passed on at most once in this many milliseconds.
constexpr ULONGLONG kForceSyncWindowMs = 10000;

using EmergencyQueue = CTaskQueue<DWORD>;

bool IsAttack(DWORD id) { return id == 10 || id == 11 || id == 13 || id == 14; }

// What one start-up made. The worker holds its own reference, so the callback on the product's thread
// and the clean-up on the core's thread may meet without either freeing what the other uses.
struct Relay {
  std::shared_ptr<EmergencyQueue> queue;
  PFN_NOTIFY_CLIENT_CORE notify = nullptr;
  HANDLE thread = nullptr;
};

std::mutex g_relayLock;  // guards g_relay (not the queue, which has its own lock)
Relay g_relay;

std::shared_ptr<EmergencyQueue> CurrentQueue() {
  std::lock_guard<std::mutex> lock(g_relayLock);
  return g_relay.queue;
}

// The worker's argument: its own share of the queue and the callback, fixed for its life.
struct WorkerArgs {
  std::shared_ptr<EmergencyQueue> queue;
  PFN_NOTIFY_CLIENT_CORE notify;
};

class Worker {
 public:
  explicit Worker(PFN_NOTIFY_CLIENT_CORE notify) : notify_(notify) {}

  void Handle(DWORD id) {
    // The window is measured on the monotonic clock: a change of the wall clock must neither hold back
    // nor repeat a synchronisation.
    const ULONGLONG now = GetTickCount64();
    REPLY_LOG_INFO("CA Emergency raised:%lu", static_cast<unsigned long>(now / 1000));
    if (IsAttack(id)) {
      if (!SetClientBlobData(DB_ID_CLIENT_EMG_ATTACK_DETECTED, &id, sizeof(id)))
        REPLY_LOG_ERROR("SetClientBlobData Failed : DB_ID_CLIENT_EMG_ATTACK_DETECTED");
      Notify(kNotifyServerDisconnectClient, now);
    } else if (id == kEmergencyForceSync) {
      if (notified_ && now - lastNotifiedMs_ <= kForceSyncWindowMs) {
        REPLY_LOG_WARN("Skipping the force sync. Time elapsed since last force sync: %lld sec",
                       static_cast<long long>((now - lastNotifiedMs_) / 1000));
        return;
      }
      Notify(kNotifyServerForceSync, now);
    }
  }

 private:
  void Notify(DWORD event, ULONGLONG now) {
    if (!notify_(event, 0, 0)) REPLY_LOG_ERROR("m_pfnNotifyClientCore failed");
    notified_ = true;
    lastNotifiedMs_ = now;
  }

  PFN_NOTIFY_CLIENT_CORE notify_;
  bool notified_ = false;  // nothing passed on yet: the first synchronisation goes through
  ULONGLONG lastNotifiedMs_ = 0;
};

// Ends when the queue is closed: the clean-up's unblock is the stop signal, so the worker never spins
// on a closed queue.
unsigned CAEmergencyProcessorThread(void* argument) {
  std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(argument));
  if (!args->queue) {
    REPLY_LOG_ERROR("m_pCAEmergencyQueue is NULL");
    return 1;
  }
  Worker worker(args->notify);
  DWORD id = 0;
  while (args->queue->WaitAndRemove(&id)) worker.Handle(id);
  REPLY_LOG_INFO("STOP Event fired. Breaking off!!");
  return 0;
}

}  // namespace

BOOL CCAEmergencyCallbackHandler::CAEmergencyCallback(DWORD moduleId, DWORD emergencyId) {
  REPLY_LOG_INFO("Received Emg ID : %ld, AV Module ID : %ld", static_cast<long>(emergencyId),
                 static_cast<long>(moduleId));
  if (!IsAttack(emergencyId) && emergencyId != kEmergencyForceSync) return FALSE;
  // Without a running relay there is nobody to hand the emergency to: refuse it at once.
  const std::shared_ptr<EmergencyQueue> queue = CurrentQueue();
  if (!queue || !queue->Append(emergencyId, true)) {
    REPLY_LOG_ERROR("Failed to append task to emergency queue");
    return FALSE;
  }
  return TRUE;
}

BOOL CCAEmergencyCallbackHandler::StartCAEmergencyProcessorThread(PFN_NOTIFY_CLIENT_CORE notify) {
  if (notify == nullptr) {
    REPLY_LOG_ERROR("pfnNotifyClientCore is NULL");
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_relayLock);
  if (g_relay.queue) {
    REPLY_LOG_INFO("CA Emergency processor thread is already running");
    return TRUE;
  }
  std::shared_ptr<EmergencyQueue> queue;
  std::unique_ptr<WorkerArgs> args;
  try {
    queue = std::make_shared<EmergencyQueue>(kMaxEmergencies);
    args.reset(new WorkerArgs{queue, notify});
  } catch (...) {
    REPLY_LOG_ERROR("Error in emergency queue creation");
    return FALSE;
  }
  const uintptr_t thread = _beginthreadex(nullptr, 0, CAEmergencyProcessorThread, args.get(), 0, nullptr);
  if (thread == 0) {
    REPLY_LOG_ERROR("_beginthreadex failed to launch CAEmergencyProcessorThread. Error:%d", errno);
    return FALSE;
  }
  args.release();  // the worker owns its arguments now
  g_relay = Relay{queue, notify, reinterpret_cast<HANDLE>(thread)};
  return TRUE;
}

BOOL CCAEmergencyCallbackHandler::StopCAEmergencyProcessorThread() {
  Relay relay;
  {
    // Forgotten first: from here the callback refuses instead of queueing into a closing relay.
    std::lock_guard<std::mutex> lock(g_relayLock);
    relay = g_relay;
    g_relay = Relay{};
  }
  if (!relay.queue) return TRUE;
  if (!relay.queue->UnblockWaitAndRemove()) REPLY_LOG_ERROR("m_pCAEmergencyQueue->UnblockWaitAndRemove failed");
  DWORD id = 0;
  while (relay.queue->Remove(&id)) REPLY_LOG_INFO("Removed Emg id: %lu from queue", static_cast<unsigned long>(id));
  REPLY_LOG_INFO("Remove Failed");
  if (relay.thread != nullptr) {
    WaitForSingleObject(relay.thread, INFINITE);
    CloseHandle(relay.thread);
  }
  return TRUE;
}

bool CCAEmergencyCallbackHandler::IsRunning() { return CurrentQueue() != nullptr; }
