// The heartbeat loop asks whether the protection product is installed again after its wait: a product
// installed while the loop waits counts in the very pass that follows.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "agent/engine/tests/core_fixture.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace coretest {
namespace {

constexpr int kRealTimeoutMs = 60000;

void SetText(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The product as its installer leaves it for an agent of this version (10.6).
void InstallTheProduct() {
  SetText(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", L"Path",
          L"C:\\Program Files\\Norvale\\Kestrix");
  SetText(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"CType", L"4");
  SetText(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"AdminConsoleVersion", L"10.6");
}

class ProductCheck : public CoreOnPeer {
 protected:
  void SetUp() override {
    CoreOnPeer::SetUp();
    if (HasFatalFailure()) return;
    // The product check lives in prepsetup.dll, which the core loads from the agent folder.
    CopyBuiltFile("../agent/prepsetup.dll", "prepsetup.dll");
  }
  // How often the loop has checked the product before a wait and found it missing, from the agent's logs.
  size_t MissingBeforeWait() const {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Host("c"), error)) {
      if (entry.path().extension() != ".log") continue;
      const std::string bytes = plat::testing::ReadHostFile(entry.path().string());
      std::wstring wide;
      if (!plat::Utf16leToWide(bytes, wide)) wide = plat::Utf8ToWideLossy(bytes);
      for (size_t at = wide.find(L"iGetAvDwnldURLWait ("); at != std::wstring::npos;
           at = wide.find(L"iGetAvDwnldURLWait (", at + 1)) {
        ++count;
      }
    }
    return count;
  }
  // The policy fetch that follows the policy check of an installed product (the product here cannot
  // tell its policy's state, so the whole policy is asked of the server).
  static bool IsPolicyFetch(const SeenRequest& r) { return r.type == "syncClientAction"; }
};

TEST_F(ProductCheck, AProductInstalledDuringTheWaitCountsInThePassAfterIt) {
  WriteTenant(2);
  MarkRegistered();
  ASSERT_TRUE(StartCore());
  StartPump(50);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 1, kRealTimeoutMs));
  // The clock stands still until the second pass has found the product missing and entered its wait.
  StopPump();
  for (int i = 0; i < 1200 && MissingBeforeWait() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(MissingBeforeWait(), 2u);
  for (const SeenRequest& r : Seen()) ASSERT_FALSE(IsPolicyFetch(r)) << "a policy check without the product";
  InstallTheProduct();
  StartPump(50);
  ASSERT_TRUE(WaitFor(IsHeartbeat, 2, kRealTimeoutMs));
  // The clock stands still again: the pass of the second heartbeat must check the policy by itself,
  // with no later pass to do it.
  StopPump();
  const bool fetched = WaitFor(IsPolicyFetch, 1, kRealTimeoutMs);
  size_t heartbeats = 0;
  for (const SeenRequest& r : Seen()) heartbeats += IsHeartbeat(r) ? 1 : 0;
  ASSERT_TRUE(CleanUpCore());
  EXPECT_TRUE(fetched);
  EXPECT_EQ(heartbeats, 2u);
}

}  // namespace
}  // namespace coretest
