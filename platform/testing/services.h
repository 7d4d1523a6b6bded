// Test support for services a test creates under the simulated service manager: waiting for a
// state, reading the state and start type, and removing them so that nothing outlives the test's
// machine. Header-only: a test that uses it links the service library already.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service/svcstate.h"
#include "platform/service/winsvc.h"

namespace plat::testing {

// True once the service is in the state; gives up after about ten seconds.
inline bool WaitForServiceState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 1000; ++i) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The service's current state and start type ({0, 0}, and a failure, when it cannot be opened).
inline std::pair<DWORD, DWORD> ServiceStateAndStart(SC_HANDLE manager, const std::wstring& name) {
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  EXPECT_NE(service, nullptr);
  if (service == nullptr) return {0, 0};
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(service, &status));
  std::vector<BYTE> buffer(4096);
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  CloseServiceHandle(service);
  return {status.dwCurrentState, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType};
}

// Stops and deletes the services a test created (those already gone are passed over), and waits
// for each one's monitor to end: a monitor that outlived the test would act on the next one's
// machine.
inline void RemoveServices(SC_HANDLE manager, const std::vector<std::wstring>& names) {
  std::string dir;
  const bool haveDir = plat::svc::RuntimeDir(dir);
  EXPECT_TRUE(haveDir);
  for (const std::wstring& name : names) {
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) continue;
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    EXPECT_TRUE(WaitForServiceState(service, SERVICE_STOPPED));
    DeleteService(service);
    CloseServiceHandle(service);
    if (!haveDir) continue;
    for (int i = 0; i < 1000 && plat::svc::MonitorAlive(dir, plat::svc::Key(name)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(plat::svc::MonitorAlive(dir, plat::svc::Key(name)));
  }
}

}  // namespace plat::testing
