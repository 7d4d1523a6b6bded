/*
 * Gives each test a machine with a fixed time and a registered agent folder, and runs the real
 * buildfetch.exe on it. The constructor resets the log level and other process-wide state, because
 * tests in one process would otherwise see what an earlier one left.
 */
#include "deploy/buildfetch/tests/fixture.h"

#include <filesystem>
#include <stdexcept>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/datetime.h"
#include "deploy/buildfetch/msiconf.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace buildfetch::testing {

// Adding 11644473600 moves the start from 1970 to 1601, and the factors turn seconds and
// milliseconds into 100 ns units: 42 ms adds 420000.
MachineTest::MachineTest() : clock((kFixedUnixSeconds + 11644473600LL) * 10000000LL + kFixedMillis * 10000LL) {
  plat::SetClock(&clock);
  std::filesystem::create_directories(AgentHost());
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\AGENTSVC.EXE", 0,
                      nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the App Paths key");
  }
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(agent.c_str()),
                 static_cast<DWORD>((agent.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  // Process-wide state starts as in a fresh process.
  SetLogLevel(0, 0);
  ResetMsiConfVerified();
  ResetLocaleSettings();
}

MachineTest::~MachineTest() {
  SetLogLevel(0, 0);
  // The clock is a member that dies right after this body, so the platform must let go of its
  // pointer first.
  plat::SetClock(nullptr);
}

DWORD RunBuildfetch(const std::wstring& folder, const std::wstring& arguments) {
  // Quoted because the agent folder has spaces in its path. The line is a local string because
  // CreateProcessW needs a buffer it may write to.
  std::wstring line = L"\"" + folder + L"buildfetch.exe\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start buildfetch.exe";
    return 0xFFFFFFFFu;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0xFFFFFFFFu;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return code;
}

}  // namespace buildfetch::testing
