// A machine of its own for each test: drive C in a temporary system root, the agent folder
// registered under the agent service program's App Paths entry, UTC and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/base/clock.h"
#include "platform/wintypes.h"
#include "platform/testing/testkit.h"

namespace buildfetch::testing {

// 2026-07-03 14:05:09.042 UTC, a Friday.
inline constexpr int64_t kFixedUnixSeconds = 1783087509;
inline constexpr int kFixedMillis = 42;

// Starts "<folder>buildfetch.exe" <arguments> and waits for its exit code (all ones, with a test
// failure, when it cannot start).
DWORD RunBuildfetch(const std::wstring& folder, const std::wstring& arguments);

class MachineTest : public ::testing::Test {
 protected:
  MachineTest();
  ~MachineTest() override;

  // The agent folder (also the program folder here), with its trailing backslash, and its host path.
  const std::wstring agent = L"C:\\Program Files\\Vuzori\\Agent\\";
  std::string AgentHost(const std::string& relative = "") const {
    return root.Host("c/Program Files/Vuzori/Agent/" + relative);
  }

  plat::testing::TempSysroot root;
  plat::testing::ScopedTimeZone zone{"UTC"};
  plat::ManualClock clock;
};

}  // namespace buildfetch::testing
