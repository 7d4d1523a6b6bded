// The service manager of the simulated machine, with the system's meaning.
//
// Records: a service is its key HKLM\SYSTEM\CurrentControlSet\Services\<name> in the registry store
// (Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName, Description and the recovery
// options as "FailureActions"). Names compare without regard to case.
//
// Running: StartService hands the service to a monitor of its own (the layer's program "svcmon"
// beside the layer's libraries), a detached process that starts the image by its command line, with
// the service's name in its environment, follows it, reports SERVICE_STOPPED when it is gone and
// carries out the recovery actions when it ends with a failure: without having reported
// SERVICE_STOPPED, with a non-zero exit code, or after reporting SERVICE_STOPPED with a non-zero
// exit code. The failure count goes back to 0 once the reset period has passed without a failure.
// The image's own dispatcher (StartServiceCtrlDispatcher) runs ServiceMain on a thread and serves
// control requests on the calling thread through an owner-only Unix socket in the system root,
// from processes of the same account (or the administrator) only.
//
// Status is what the service last reported through SetServiceStatus, and SERVICE_STOPPED whenever
// its monitor is gone. The runtime files live in $AGENT_SYSROOT/svcmgr (owner-only), among them
// one log per service that takes the standard output and error of the monitor and the image.
//
// Not kept: service accounts and passwords (every service runs as the caller's account), load
// order groups, dependencies, tags, and start types beyond being recorded (nothing starts a service
// at "boot"). A program started outside the manager fails in StartServiceCtrlDispatcher with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on the system.
#pragma once

#include "platform/wintypes.h"

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif
#ifndef ERROR_SERVICE_SPECIFIC_ERROR
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067L
#endif
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef ERROR_PIPE_BUSY
#define ERROR_PIPE_BUSY 231L
#endif

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu
#ifndef DELETE
#define DELETE 0x00010000u
#endif

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u

#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u

#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_ERROR_SEVERE 2u
#define SERVICE_ERROR_CRITICAL 3u

#define SERVICE_NO_CHANGE 0xFFFFFFFFu

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_PAUSE 2u
#define SERVICE_CONTROL_CONTINUE 3u
#define SERVICE_CONTROL_INTERROGATE 4u
#define SERVICE_CONTROL_SHUTDOWN 5u

#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u

#define SC_STATUS_PROCESS_INFO 0

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
typedef SERVICE_STATUS_PROCESS* LPSERVICE_STATUS_PROCESS;

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;  // milliseconds
};

struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // seconds; INFINITE never resets the count
  LPWSTR lpRebootMsg;
  LPWSTR lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};
typedef SERVICE_FAILURE_ACTIONSW* LPSERVICE_FAILURE_ACTIONSW;

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
typedef QUERY_SERVICE_CONFIGW* LPQUERY_SERVICE_CONFIGW;

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

extern "C" {

// Only the local machine (a null or empty machine name) and the active database (null) exist.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The account, password, group, tag and dependencies are accepted and not kept. ERROR_SERVICE_EXISTS
// when a service of that name is there, ERROR_SERVICE_MARKED_FOR_DELETE while one is being removed.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
// A service that is not running goes at once; a running one when it has stopped (until then a second
// DeleteService gives ERROR_SERVICE_MARKED_FOR_DELETE).
BOOL DeleteService(SC_HANDLE service);
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferBytes, LPDWORD bytesNeeded);
// Changes the fields given: SERVICE_NO_CHANGE for a number, null for a text leaves it as it is. The
// group, tag, dependencies, account and password are accepted and not kept, as at creation. Needs
// SERVICE_CHANGE_CONFIG; ERROR_INVALID_PARAMETER for a value the service cannot have,
// ERROR_SERVICE_MARKED_FOR_DELETE once the service is being removed. A running service keeps running.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
// SERVICE_CONFIG_FAILURE_ACTIONS (only restart and none are carried out; the reboot message and the
// command are not kept) and SERVICE_CONFIG_DESCRIPTION.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferBytes, LPDWORD bytesNeeded);

// Returns once the image has been started (SERVICE_START_PENDING), or fails with the reason the
// image could not be started (ERROR_FILE_NOT_FOUND, ...). Arguments are not passed on.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// Hands the control to the service's handler and gives the status it reported afterwards.
// ERROR_SERVICE_NOT_ACTIVE when it is not running, ERROR_INVALID_SERVICE_CONTROL for a stop, pause or
// shutdown it does not accept, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it cannot take controls yet,
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler has not answered within 30 seconds.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD bufferBytes, LPDWORD bytesNeeded);

// In the service's own process: runs the first entry's ServiceMain on a thread (the process is the
// service's own) and serves control requests on the calling thread until ServiceMain has returned.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Named pipes of the machine are Unix sockets under the system root ("\\.\pipe\<name>"). Connects
// (waiting up to `timeout` ms while the server is busy or not yet listening; NMPWAIT_NOWAIT tries once),
// writes the request, reads one reply of up to `outBytes` bytes and closes. Every read of the reply
// ends after `timeout` ms too (ERROR_SEM_TIMEOUT): a server outside the system must not hold its
// caller without limit. No server: ERROR_FILE_NOT_FOUND.
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
BOOL CallNamedPipeA(LPCSTR pipeName, LPVOID inBuffer, DWORD inBytes, LPVOID outBuffer, DWORD outBytes,
                    LPDWORD bytesRead, DWORD timeout);

}  // extern "C"
