// The service manager's shared pieces: the records in the registry store and the runtime files in
// the system root, used by the manager's calls, the dispatcher in the service's process and the
// monitor. Layer-internal.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/service/winsvc.h"

namespace plat::svc {

inline constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
// The environment variable through which the monitor tells the image which service it is.
inline constexpr const char* kServiceNameVariable = "AGENT_SERVICE_NAME";

struct Record {
  std::wstring name;  // as created
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::wstring imagePath;
  std::wstring displayName;
  std::wstring description;
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> actions;
  bool deleteFlag = false;
};

// Reads the record of a service (the name in any case); false with ERROR_SERVICE_DOES_NOT_EXIST.
bool ReadRecord(const std::wstring& name, Record& record);
// Writes every field of the record (creating the key).
DWORD WriteRecord(const Record& record);
// Rewrites the fields ChangeServiceConfigW may change of an existing record (type, start type, error
// control, image, display name); ERROR_SERVICE_DOES_NOT_EXIST when the record is gone.
DWORD WriteConfig(const Record& record);
DWORD WriteFailureActions(const std::wstring& name, DWORD resetPeriod, const std::vector<SC_ACTION>& actions);
DWORD WriteDescription(const std::wstring& name, const std::wstring& description);
DWORD MarkForDelete(const std::wstring& name);
DWORD RemoveRecord(const std::wstring& name);

// The runtime folder ($AGENT_SYSROOT/svcmgr, owner-only), created on first use; false without a root.
bool RuntimeDir(std::string& dir);
// A short file-name stem for a service (a digest of its case-folded name), so that socket paths
// stay short whatever the name.
std::string Key(const std::wstring& name);
std::string RuntimeFile(const std::string& dir, const std::string& key, const char* suffix);

// The status file: what the service (or its monitor) last reported, replaced atomically.
bool ReadStatus(const std::string& dir, const std::string& key, SERVICE_STATUS_PROCESS& status);
bool WriteStatus(const std::string& dir, const std::string& key, const SERVICE_STATUS_PROCESS& status);

// The monitor holds an open-file lock on "<key>.lock" for its life; the system releases it when the
// monitor ends, however it ends.
int LockMonitor(const std::string& dir, const std::string& key);  // the descriptor, or -1 when held
bool MonitorAlive(const std::string& dir, const std::string& key);

// The status a caller sees: the reported one, SERVICE_STOPPED (with no process) when no monitor is
// alive.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& dir, const std::string& key);

// The name of the kernel event the monitor waits on between a failure and its restart; StartService
// and DeleteService set it to end the wait early.
std::wstring WakeEventName(const std::string& key);

// Control requests travel as: u32 control code; the answer: u32 error, then the 36-byte status.
inline constexpr size_t kStatusBytes = 9 * 4;
void PackStatus(const SERVICE_STATUS_PROCESS& status, unsigned char* out);
void UnpackStatus(const unsigned char* in, SERVICE_STATUS_PROCESS& status);

// Full reads and writes on a socket, each read bounded by `timeoutMs`; false on failure, time-out or
// end of stream.
bool WriteAll(int fd, const void* data, size_t bytes);
bool ReadAll(int fd, void* data, size_t bytes, int timeoutMs);
// The host path of a pipe name ("\\.\pipe\<name>"), "" for a name that is not one.
std::string PipeHostPath(const std::string& pipeName);

// A new stream socket for a Unix socket path, with the path's address filled in; -1 with errno (a
// path too long for an address gives ENAMETOOLONG).
int UnixStreamSocket(const std::string& path, sockaddr_un& address);

// A connected stream socket to a Unix socket path, or -1 with errno.
int ConnectUnix(const std::string& path);

}  // namespace plat::svc
