// The core's task queue and its two performers, each talking to the server through an object of its
// own. Work that must not run on the thread that noticed it (stored acknowledgements and notifications,
// the disconnect notice, the uninstall) is queued here.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/core/clientblobs.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

namespace {

// The protection product's request that disconnects it from the server.
constexpr DWORD kAvSetDisconnectClient = 16;

// Taken before g_queueRefLock when both are needed. Neither mutex can be locked twice by one
// thread, so Queue() must not be called while g_queueRefLock is held.
std::mutex g_poolLock;  // start and stop of the pool
// Null while the pool is not running. It is set after the last worker has started and cleared
// before the first is joined.
CsTaskQueue* g_pRpTaskQ = nullptr;
std::mutex g_queueRefLock;  // the pointer itself, read by producers on any thread
// While set, it receives each task in place of the pool's queue, so tests can see what was queued
// without workers running.
CsTaskQueue* g_testQueue = nullptr;
// Guarded by g_poolLock, since only start and stop touch it.
std::vector<HANDLE> g_workers;

// Frees what a task's value points to.
void FreeTaskData(const CS_TASK& task) {
  if (TaskOwnsData(task.id) && task.value != 0) free(reinterpret_cast<void*>(static_cast<uintptr_t>(task.value)));
}

// Stored data travel with their length in front, so a task knows how much it owns.
struct OwnedData {
  // Header of a single heap block. `bytes` is really as long as `length` says and runs past its
  // declared size of one.
  DWORD length;
  BYTE bytes[1];
};
// Valid only for ids that TaskOwnsData accepts; for others the value is a plain number and not an
// address. The pointer returned lies inside the task's block and dies with FreeTaskData.
const BYTE* DataOf(const CS_TASK& task, DWORD* length) {
  const auto* owned = reinterpret_cast<const OwnedData*>(static_cast<uintptr_t>(task.value));
  *length = owned->length;
  return owned->bytes;
}

// Puts a stored acknowledgement or notification that was not carried out back into the store, so
// that nothing is lost (a later pass, or the next start of the core, sends it).
void StoreBack(const CS_TASK& task) {
  // The uninstall task owns data as well but is not kept: only unsent messages to the server go
  // back.
  if (task.id != CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK &&
      task.id != CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION) {
    return;
  }
  DWORD length = 0;
  const BYTE* data = DataOf(task, &length);
  // The bytes are copied into a vector, so the caller can free the task right afterwards.
  StorePendingTask(task.id, std::vector<BYTE>(data, data + length));
}

void SendPendingAck(IClientComm* object, const CS_TASK& task) {
  DWORD length = 0;
  const BYTE* data = DataOf(task, &length);
  CS_COMMAND_ACK ack;
  std::string payload;
  // Bytes that cannot be read now would not become readable later, so they are not stored again.
  if (!DeserializeCommandAck(data, length, &ack, &payload)) {
    ENGINE_LOG_ERROR("A stored acknowledgement could not be read: dropped");
    return;
  }
  // SendAckOrStore stores it again when it cannot be sent.
  if (SendAckOrStore(object, ack))
    ENGINE_LOG_INFO("Pending cmdAck sent for %u command", static_cast<unsigned>(ack.dataId));
}

// Undoes SerializeNotification and repeats the send that failed earlier. If it fails again, the
// message returns to the store, so it survives any number of attempts.
void SendPendingNotification(IClientComm* object, const CS_TASK& task) {
  DWORD length = 0;
  const BYTE* data = DataOf(task, &length);
  DWORD kind = 0, request = 0;
  std::string payload;
  if (!DeserializeNotification(data, length, &kind, &request, &payload)) {
    ENGINE_LOG_ERROR("A stored notification could not be read: dropped");
    return;
  }
  CCSRespParser* response = nullptr;
  if (!object->SendNotification(kind, request, payload, &response)) {
    ENGINE_LOG_ERROR("SendNotification failed for %u command", static_cast<unsigned>(request));
    object->FreeRespObject(response);
    // The original bytes are stored, not the payload just handed to the call, so the entry is the
    // same after each attempt.
    StorePendingTask(CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION, std::vector<BYTE>(data, data + length));
    return;
  }
  ENGINE_LOG_INFO("Pending notification sent for %u", static_cast<unsigned>(request));
  HandleResponse(object, response);
}

// Carries out one task on the worker's thread. Failures are logged and go no further, so one bad
// task cannot end the worker. The caller frees the task's data afterwards, which is why no branch
// does so.
void PerformTask(IClientComm* object, const CS_TASK& task) {
  switch (task.id) {
    case CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK:
      SendPendingAck(object, task);
      break;
    case CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION:
      SendPendingNotification(object, task);
      break;
    case CS_CLIENT_TASKQ_UNINSTALL_CLIENT_SILENTLY:
      ENGINE_LOG_INFO("CS TASK: Uninstall client silently");
      if (!PrepSetupUninstallCall()) ENGINE_LOG_ERROR("PrepSetupUninstall failed");
      break;
    case CS_CLIENT_TASKQ_UNINSTALL_CLIENT: {
      ENGINE_LOG_INFO("CS TASK: Uninstall client");
      DWORD length = 0;
      const BYTE* guid = DataOf(task, &length);
      // The guid was stored with its length and need not end in a zero, so the search stops at
      // `length`.
      const std::string text(reinterpret_cast<const char*>(guid), strnlen(reinterpret_cast<const char*>(guid), length));
      CS_COMMAND_ACK ack;
      const bool started = PrepSetupUninstallCall();
      if (!started) ENGINE_LOG_ERROR("PrepSetupUninstall failed");
      // The uninstall is started before the acknowledgement is filled in, because the
      // acknowledgement reports how that went: 1 if it started, 2 if not.
      FillCommandAck(&ack, CSP_CMD_ID_SET_CLIENT_UNINSTALL, text, started ? 1 : 2, 0, 1);
      ENGINE_LOG_INFO("CmdGuid:%s", ack.cmdGuid);
      // The order matters: the acknowledgement goes out while the client is still registered, and
      // the registration is given up only if SendAckOrStore succeeded.
      if (SendAckOrStore(object, ack) && !object->UnRegisterFromRP()) ENGINE_LOG_ERROR("UnRegisterFromRP failed");
      break;
    }
    case CS_CLIENT_TASKQ_FETCH_AND_APPLY_POLICY:
      ENGINE_LOG_INFO("CS TASK: Fetch and apply policy");
      if (!FetchAndApplyPolicy(object)) ENGINE_LOG_ERROR("FetchAndApplyPolicy failed");
      break;
    case CS_CLIENT_TASKQ_SEND_SP_UPGRADE_STATUS:
    case CS_CLIENT_TASKQ_SEND_UP_UPGRADE_STATUS:
      ENGINE_LOG_INFO("CS TASK: Send upgrade status %u", static_cast<unsigned>(task.id));
      if (!SendUpgradeCmdAck(task.id, object)) ENGINE_LOG_ERROR("SendUpgradeCmdAck failed");
      break;
    case CS_CLIENT_TASKQ_SEND_CLIENT_REPORTS:
      ENGINE_LOG_INFO("CS TASK: Send client reports");
      if (!SendClientReports(object)) ENGINE_LOG_ERROR("SendClientReports failed");
      break;
    case CS_CLIENT_TASKQ_SEND_INSTALLATION_STATUS: {
      // The worker's last read of blob 74 stands when the blob cannot be read.
      thread_local DWORD installNotice = 0;
      // For this task and the two after it, the value is the action id itself and no address, so
      // there is nothing to free.
      SendInstallationStatusTask(static_cast<DWORD>(task.value), object, &installNotice);
      break;
    }
    case CS_CLIENT_TASKQ_SEND_DOWNLOAD_INFO:
      ENGINE_LOG_INFO("CS TASK: Send download info, Action ID : %d", static_cast<int>(task.value));
      if (!SendNotificationToServer(static_cast<DWORD>(task.value), CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, 27, object))
        ENGINE_LOG_ERROR("SendAVDownloadInfo failed");
      break;
    case CS_CLIENT_TASKQ_GET_URLS_FOR_AV_DOWNLOAD:
      ENGINE_LOG_INFO("CS TASK: Get URLS For Av Download, Action ID : %d", static_cast<int>(task.value));
      if (!SendNotificationToServer(static_cast<DWORD>(task.value), CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, 28, object))
        ENGINE_LOG_ERROR("SendGetUrlReqForAvDownload : Get URLS For Av Download failed");
      break;
    case CS_CLIENT_TASKQ_SERVER_DISCONNECT_CLIENT:
      ENGINE_LOG_INFO(" Action ID : %ld", static_cast<long>(task.value));
      if (!SendNotificationToServer(CSP_CMD_ID_DISCONNECT_CLIENT, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, 28, object))
        ENGINE_LOG_ERROR("SendNotificationToServer : CSP_CMD_ID_DISCONNECT_CLIENT failed");
      // The protection product is told whether or not the server could be.
      if (!SendNotificationToServer(kAvSetDisconnectClient, CSP_CONTEXT_AV, CSP_CMD_TYPE_SET, 28, object))
        ENGINE_LOG_ERROR("SendNotificationToServer : AIAV_ACTION_SET_DISCONNECT_CLIENT failed");
      break;
    default:
      // Ids outside the table (a stored task of an older agent) are dropped.
      break;
  }
}

// Life of one worker: wait for a task, make sure there is a usable server object, perform the
// task, free its data. The object and the registration belong to this thread and are kept from
// task to task. The queue is only borrowed and must outlive the thread.
unsigned RpTaskPerformerThread(void* param) {
  ENGINE_LOG_INFO("Entry.");
  auto* queue = static_cast<CsTaskQueue*>(param);
  if (queue == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    return 1;
  }
  IClientComm* object = nullptr;
  bool registered = false;
  ENGINE_LOG_INFO("Entering thread pool loop...");
  for (;;) {
    ENGINE_LOG_INFO("Waiting for an RP task request...");
    // The relay setting is off while the worker waits and is switched on again just before a task
    // runs.
    if (object != nullptr) object->SetUseRP(false);
    CS_TASK task{};
    // A failed wait is the only way out of the loop; ShutDown brings it about by unblocking the
    // queue.
    if (!queue->WaitAndRemove(&task)) break;
    // The server object is made when work comes, so that a tenant file written after start-up is
    // picked up; without one the task goes back into the store instead of running on without it.
    if (object == nullptr) {
      ENGINE_LOG_INFO("Creating RP object...");
      if (!CreateAndInitializeRpObject(&object, false)) {
        ENGINE_LOG_ERROR("RP object creation failed.");
        // Storing comes before freeing, as StoreBack reads the block that FreeTaskData releases.
        // The worker then goes on to the next task and does not end.
        StoreBack(task);
        FreeTaskData(task);
        continue;
      }
    }
    if (!registered) {
      // Done on the worker itself, since the notification bits are kept per thread. A failure does
      // not hold up the task; the next one tries to register again.
      registered = RpRegisterThreadForPassiveNotification(object);
      if (!registered) ENGINE_LOG_ERROR("RpRegisterThreadForPassiveNotification() failed.");
    } else {
      // Looked at before the task runs, so that after a reactivation the task already uses the
      // renewed object.
      DWORD bits = 0;
      if (!RpGetThreadPassiveNotification(&bits)) {
        ENGINE_LOG_ERROR("RpGetThreadPassiveNotification() failed.");
      } else if (bits & CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT) {
        ENGINE_LOG_INFO("Passive notification: client reactivate");
        // Takes the address of the pointer, as the object may be replaced; `object` must be read
        // afresh afterwards.
        if (!ReInitialiseCommunicationObjects(&object)) {
          ENGINE_LOG_ERROR("ReInitialiseCommunicationObjects() failed.");
          FreeTaskData(task);
          continue;
        }
        RpUpdateThreadPassiveNotification(CA_THREAD_PASSIVE_NOTIFICATION_REACTIVATE_CLIENT, true);
      }
    }
    object->SetUseRP(true);
    PerformTask(object, task);
    FreeTaskData(task);
  }
  ENGINE_LOG_ERROR("WaitAndRemove() failed. Breaking off from thread pool loop...");
  ENGINE_LOG_INFO("Out of RP thread pool loop...");
  // The object is made on demand, so a worker that never got a task has none to destroy.
  if (object != nullptr && !DeInitAndDestroyRpObject(object)) ENGINE_LOG_ERROR("DeInitAndDestroyRpObject() failed.");
  ENGINE_LOG_INFO("Exit.");
  return 0;
}

CsTaskQueue* Queue() {
  std::lock_guard<std::mutex> lock(g_queueRefLock);
  return g_pRpTaskQ;
}

// Closes the queue, drains it (freeing and storing back what the tasks own) and joins the workers.
void ShutDown(CsTaskQueue* queue, std::vector<HANDLE>& workers) {
  // Must come first: a worker blocked on an empty queue would otherwise never end, and the wait
  // below has no time limit.
  queue->UnblockWaitAndRemove();
  for (HANDLE worker : workers) {
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
  }
  workers.clear();
  CS_TASK task{};
  // By now the workers are gone, so nothing else takes tasks. What is left is stored if it is an
  // unsent message and then freed.
  while (queue->Remove(&task)) {
    StoreBack(task);
    FreeTaskData(task);
  }
}

}  // namespace

// The one place that decides whether a task's value is a heap address. A new id queued through
// AddPendingTaskInQ must be listed here or its block leaks. An id with a plain number must not be,
// or that number would be passed to free().
bool TaskOwnsData(uint8_t id) {
  return id == CS_CLIENT_TASKQ_UNINSTALL_CLIENT || id == CS_CLIENT_TASKQ_SEND_PENDING_COMMAND_ACK ||
         id == CS_CLIENT_TASKQ_SEND_PENDING_CLIENT_NOTIFICATION;
}

void SetTaskQueueForTests(CsTaskQueue* queue) {
  std::lock_guard<std::mutex> lock(g_queueRefLock);
  g_testQueue = queue;
}

// On false the value still belongs to the caller, who must free it if it is a block. The lock is
// held during Append, so the pool cannot be stopped and its queue deleted in the middle of the
// call.
bool AddTaskInQ(uint64_t value, uint8_t id) {
  std::lock_guard<std::mutex> lock(g_queueRefLock);
  if (g_testQueue != nullptr) return g_testQueue->Append(CS_TASK{id, value}, true);
  if (g_pRpTaskQ == nullptr) {
    ENGINE_LOG_ERROR("g_pRpTaskQ is NULL.");
    return false;
  }
  if (!g_pRpTaskQ->Append(CS_TASK{id, value}, true)) {
    ENGINE_LOG_ERROR("Failed to append task(%lu) to CS task queue", static_cast<unsigned long>(id));
    return false;
  }
  return true;
}

// Copies the data into a block of its own, so the caller's buffer may go at once. On success the
// task owns the block, and on failure it is freed here.
bool AddPendingTaskInQ(uint8_t id, const BYTE* data, DWORD length) {
  // Allocated with malloc because FreeTaskData uses free. For 36 bytes of data the block has 4 +
  // 36 + 1 = 41 bytes. The last one is left unset, so readers must go by the length.
  auto* owned = static_cast<OwnedData*>(malloc(sizeof(DWORD) + length + 1));
  if (owned == nullptr) return false;
  owned->length = length;
  if (length != 0) std::memcpy(owned->bytes, data, length);
  if (!AddTaskInQ(reinterpret_cast<uintptr_t>(owned), id)) {
    free(owned);
    return false;
  }
  return true;
}

// Starting a running pool is harmless and reports success. The pool lock is held throughout, so
// two callers cannot both create one.
bool StartRpTaskPerformerThreadPool() {
  std::lock_guard<std::mutex> pool(g_poolLock);
  if (Queue() != nullptr) {
    ENGINE_LOG_INFO("Task performer thread pool ALREADY STARTED!!");
    return true;
  }
  ENGINE_LOG_INFO("Creating Task performer thread pool");
  auto* queue = new CsTaskQueue(kRpTaskQueueSize);
  std::vector<HANDLE> workers;
  for (int i = 0; i < kRpTaskThreadCount; ++i) {
    const uintptr_t h = _beginthreadex(nullptr, 0, &RpTaskPerformerThread, queue, 0, nullptr);
    if (h == 0) {
      ENGINE_LOG_ERROR("Thread pool creation failed.");
      // Workers already started hold the raw queue pointer, so they have to be joined before the
      // queue is deleted.
      ShutDown(queue, workers);
      delete queue;
      return false;
    }
    workers.push_back(reinterpret_cast<HANDLE>(h));
  }
  g_workers = std::move(workers);
  // The queue is published last, so producers are refused until the pool is complete and never see
  // one that is torn down after a failed start.
  std::lock_guard<std::mutex> lock(g_queueRefLock);
  g_pRpTaskQ = queue;
  ENGINE_LOG_INFO("Exit.");
  return true;
}

// Must not be called from a worker, which would then wait for its own end. Stopping a pool that is
// not running does nothing.
void StopRpTaskPerformerThreadPool() {
  std::lock_guard<std::mutex> pool(g_poolLock);
  CsTaskQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_queueRefLock);
    queue = g_pRpTaskQ;
    // Cleared first, so AddTaskInQ refuses new tasks from here on. The lock is given up before the
    // join, because a task still running may itself call AddTaskInQ and would otherwise wait for
    // this thread while this thread waits for it.
    g_pRpTaskQ = nullptr;
  }
  if (queue == nullptr) return;
  ShutDown(queue, g_workers);
  delete queue;
}

// Counts waiting tasks only, not those a worker has taken. It is 0 without a pool and leaves the
// test queue out.
size_t RpTaskQueueCount() {
  std::lock_guard<std::mutex> lock(g_queueRefLock);
  return g_pRpTaskQ != nullptr ? g_pRpTaskQ->Size() : 0;
}
