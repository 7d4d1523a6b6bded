// The installed check's retries: an invalid handle from the registry is tried again after 500 ms, up
// to three times; any other failure answers at once. The sleeps are taken on a clock of the test's.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/clock.h"

namespace {

// Sleeps return at once and are only recorded.
class RecordingClock : public plat::Clock {
 public:
  uint64_t MonotonicMs() override { return 1000 + slept_; }
  int64_t SystemTime100ns() override { return 133000000000000000LL + static_cast<int64_t>(slept_) * 10000; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    slept_ += ms;
  }
  std::vector<uint32_t> sleeps;

 private:
  uint64_t slept_ = 0;
};

// The registry's answers to the check's key openings, in turn; ERROR_FILE_NOT_FOUND once used up.
std::vector<LONG> g_answers;
size_t g_next = 0;

LONG ScriptedOpen(HKEY, const WCHAR*, DWORD, REGSAM, HKEY*) {
  return g_next < g_answers.size() ? g_answers[g_next++] : ERROR_FILE_NOT_FOUND;
}

TEST(AvInstalledRetries, OnlyAnInvalidHandleIsTriedAgain) {
  struct Case {
    const char* name;
    std::vector<LONG> answers;
    std::vector<uint32_t> sleeps;
    size_t opened;
  };
  const std::vector<Case> cases = {
      {"invalid handle thrice", {ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE}, {500, 500, 500}, 3},
      {"invalid handle, then missing", {ERROR_INVALID_HANDLE, ERROR_FILE_NOT_FOUND}, {500}, 2},
      {"missing", {ERROR_FILE_NOT_FOUND}, {}, 1},
      {"access denied", {ERROR_ACCESS_DENIED}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    plat::SetClock(&clock);
    g_answers = c.answers;
    g_next = 0;
    prepsetup::SetKeyOpenerForTest(ScriptedOpen);
    EXPECT_FALSE(PrepSetupIsAvInstalled());
    prepsetup::SetKeyOpenerForTest(nullptr);
    plat::SetClock(nullptr);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ(g_next, c.opened);
  }
}

}  // namespace
