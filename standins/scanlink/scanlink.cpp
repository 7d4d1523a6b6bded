/*
 * Answers numbered commands from files beside the module and passes emergencies to a registered
 * callback. The entries write to the journal first and then look at the failure settings, so
 * refused calls are logged as well. SLGetResponse hands out allocated texts and records a cookie
 * for each, which SLFreeText needs to release them. Registering a callback starts the thread of
 * g_pump, which waits for a named event and reads the spool file; unregistering or uninitializing
 * ends it.
 */
#include "standins/scanlink/scanlink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/files.h"
#include "platform/kernel/sync.h"
#include "standins/common/module_file.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

constexpr wchar_t kSettingsFile[] = L"scanlink.ini";
constexpr wchar_t kSection[] = L"ScanLink";
constexpr wchar_t kEmergencyEvent[] = L"Global\\ScanLinkEmergency";
constexpr size_t kMaxResponseBytes = 1 << 20;
constexpr ULONGLONG kCookieTag = 0x5C0000000000ULL;

bool Beside(const wchar_t* name, std::wstring& path) {
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Beside), name, path);
}

bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return Beside(kSettingsFile, ini) && standins::ReadModuleSetting(ini, kSection, key, value);
}

// A comma-separated list of numbers of the settings.
bool Listed(const wchar_t* key, DWORD number) {
  // With "4,6" the numbers 4 and 6 match. A missing setting matches nothing, so by default no call
  // is made to fail.
  std::wstring value;
  if (!Setting(key, value)) return false;
  std::wstringstream list(value);
  for (std::wstring item; std::getline(list, item, L',');) {
    if (!item.empty() && std::wcstoul(item.c_str(), nullptr, 10) == number) return true;
  }
  return false;
}

bool EntryFails(int entry) { return Listed(L"FailEntries", static_cast<DWORD>(entry)); }

void Journal(const char* entry, DWORD id, const char* payload) {
  std::wstring file;
  if (!Setting(L"Journal", file) || file.empty()) return;
  // Identity data (device and user names) never goes into a file a test may keep.
  const bool identity = id == 18 || id == 36;
  // Shared by all calls, so that lines written from several threads do not mix. The file is opened
  // and closed for each line, which makes the line readable by others once the call returns.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  FILE* out = _wfopen(file.c_str(), L"ab");
  if (out == nullptr) return;
  // A call without payload shows "-", as in "GetResponse 9 -".
  std::fprintf(out, "%s %lu %s\n", entry, static_cast<unsigned long>(id),
               payload == nullptr ? "-"
               : identity         ? "[withheld]"
                                  : payload);
  std::fclose(out);
}

bool ReadFileText(const std::wstring& path, std::string& text) {
  FILE* in = _wfopen(path.c_str(), L"rb");
  if (in == nullptr) return false;
  text.clear();
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0 && text.size() < kMaxResponseBytes) text.append(buffer, n);
  std::fclose(in);
  return text.size() <= kMaxResponseBytes;
}

// ---- The report database ----

bool ReportDatabase(bool replace, std::string& path) {
  std::wstring wide;
  if (!Beside(L"client_reports.db", wide)) return false;
  char narrow[1024];
  if (!standins::CopyNarrow(wide, narrow, sizeof(narrow))) return false;
  path = narrow;
  // Deleting is what empties the database: the statement below creates the table only if it is
  // missing and leaves existing rows alone.
  if (replace) DeleteFileW(wide.c_str());
  try {
    CppSQLite3DB db;
    db.Open(path.c_str());
    db.ExecDML(
        "CREATE TABLE IF NOT EXISTS client_reports (report_data TEXT, module_id INTEGER, sub_module_id INTEGER);");
    db.Close();
  } catch (...) {
    return false;
  }
  return true;
}

// ---- Emergencies ----

class EmergencyPump {
 public:
  // A std::thread destroyed while still joinable ends the process, so the thread is stopped first.
  ~EmergencyPump() { Stop(); }

  bool Start(PFN_EMERGENCY_CALLBACK callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second registration replaces the first: the old thread has ended before the new callback
    // is stored.
    StopLocked();
    request_ = CreateEventW(nullptr, FALSE, FALSE, kEmergencyEvent);
    // Manual reset, so the stop signal stays set and is seen by both the wait in Run and the check
    // in Deliver. The request event above is auto-reset: one wait uses it up.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (request_ == nullptr || stop_ == nullptr) {
      CloseAll();
      return false;
    }
    // Set before the thread starts, as the thread reads it without the lock.
    callback_ = callback;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  // Returns once the thread has ended: the callback is never called after this.
  void Stop() {
    // The lock is held while joining, which works because the thread never takes it. The callback
    // runs on that thread and so must not register or unregister: it would wait for itself.
    std::lock_guard<std::mutex> lock(mutex_);
    StopLocked();
  }

 private:
  void StopLocked() {
    if (thread_.joinable()) {
      // Signal, join, then close: the thread waits on these handles until it ends. If none was
      // started, there is nothing to join and only the handles are cleaned up.
      SetEvent(stop_);
      thread_.join();
    }
    CloseAll();
    callback_ = nullptr;
  }
  void CloseAll() {
    if (request_ != nullptr) CloseHandle(request_);
    if (stop_ != nullptr) CloseHandle(stop_);
    request_ = stop_ = nullptr;
  }

  void Run() {
    // The stop event comes first because the wait reports the lowest signalled index: when both
    // are set, stopping wins.
    const HANDLE handles[2] = {stop_, request_};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) Deliver();
  }

  // Takes the spool as it stands (renamed first, so that lines appended meanwhile wait for the next
  // request) and hands each line to the callback.
  void Deliver() {
    std::wstring spool;
    if (!Beside(L"emergency.spool", spool)) return;
    const std::wstring taken = spool + L".taken";
    // Fails when there is no spool, so an event set without one does nothing.
    if (!MoveFileExW(spool.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    std::string text;
    const bool read = ReadFileText(taken, text);
    // Deleted before any line is handed over, so no line is delivered twice; lines left when a
    // stop comes in are dropped.
    DeleteFileW(taken.c_str());
    if (!read) return;
    std::istringstream lines(text);
    unsigned long moduleId = 0, emergencyId = 0;
    // Reads pairs of numbers and ends at the first text that is not one: "3 7" and "3 8" give two
    // callbacks.
    while (lines >> moduleId >> emergencyId) {
      // Checked before each callback, so that stopping waits for one callback at most.
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
      callback_(static_cast<DWORD>(moduleId), static_cast<DWORD>(emergencyId));
    }
  }

  std::mutex mutex_;
  std::thread thread_;
  HANDLE request_ = nullptr;
  HANDLE stop_ = nullptr;
  PFN_EMERGENCY_CALLBACK callback_ = nullptr;
};

EmergencyPump g_pump;
std::mutex g_textsLock;
std::set<ULONGLONG> g_texts;  // cookies of texts handed out and not freed
std::atomic<ULONGLONG> g_nextCookie{1};

}  // namespace

SCANLINK_API BOOL SLSetCommand(DWORD id, const char* payload, ULONGLONG* extra) {
  return standins::NoThrow([&] {
    Journal("SetCommand", id, payload);
    // Set ahead of the failure checks, so the caller finds 0 here even when the answer is FALSE.
    if (extra != nullptr) *extra = 0;
    if (EntryFails(1) || Listed(L"FailSet", id)) return false;
    std::string path;
    // Only id 11 has an effect, a fresh report database; other ids just succeed.
    return id != 11 || ReportDatabase(true, path);
  });
}

SCANLINK_API BOOL SLGetResponse(DWORD id, char** text, ULONGLONG* cookie) {
  return standins::NoThrow([&] {
    Journal("GetResponse", id, nullptr);
    if (text == nullptr || cookie == nullptr || EntryFails(2) || Listed(L"FailGet", id)) return false;
    std::string answer;
    if (id == 10) {
      if (!ReportDatabase(false, answer)) return false;
    } else {
      std::wstring path;
      if (!Beside((L"response" + std::to_wstring(id) + L".txt").c_str(), path) || !ReadFileText(path, answer))
        return false;
    }
    // Allocated with malloc to match the free in SLFreeText, so the caller must return the text
    // there and not free it itself.
    char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, answer.c_str(), answer.size() + 1);
    // The counter fills the 40 zero bits below the tag, so the first cookie is 0x5C0000000001 and
    // the next ends in 2.
    const ULONGLONG issued = kCookieTag | g_nextCookie++;
    {
      std::lock_guard<std::mutex> lock(g_textsLock);
      g_texts.insert(issued);
    }
    *text = copy;
    *cookie = issued;
    return true;
  });
}

// A text is freed once, with the value its get gave.
SCANLINK_API BOOL SLFreeText(char* text, ULONGLONG* cookie) {
  return standins::NoThrow([&] {
    Journal("FreeText", 0, nullptr);
    if (text == nullptr || cookie == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(g_textsLock);
      // Erasing nothing means the cookie was never issued or is already used, so a repeated free
      // stops before it touches the text. Passing the text that belongs to the cookie is up to the
      // caller.
      if (g_texts.erase(*cookie) == 0) return false;
    }
    std::free(text);
    // A simulated failure comes after the release: the text is gone even though the answer is
    // FALSE.
    return !EntryFails(3);
  });
}

SCANLINK_API BOOL SLInitialize() {
  return standins::NoThrow([&] {
    Journal("Initialize", 0, nullptr);
    return !EntryFails(4);
  });
}

SCANLINK_API BOOL SLUninitialize() {
  return standins::NoThrow([&] {
    Journal("Uninitialize", 0, nullptr);
    // Runs before the failure setting is looked at, so no callback follows even when the answer is
    // FALSE.
    g_pump.Stop();
    return !EntryFails(5);
  });
}

SCANLINK_API BOOL SLRegisterEmergencyCallback(PFN_EMERGENCY_CALLBACK callback, ULONG_PTR) {
  return standins::NoThrow([&] {
    Journal("RegisterEmergencyCallback", 0, nullptr);
    // A refused registration leaves an earlier callback in place and running.
    if (callback == nullptr || EntryFails(6)) return false;
    return g_pump.Start(callback);
  });
}

#ifndef SCANLINK_WITHOUT_UNREGISTER
SCANLINK_API BOOL SLUnregisterEmergencyCallback() {
  return standins::NoThrow([&] {
    Journal("UnregisterEmergencyCallback", 0, nullptr);
    g_pump.Stop();
    return !EntryFails(7);
  });
}
#endif
