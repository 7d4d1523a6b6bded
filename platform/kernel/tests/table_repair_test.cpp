#include <string>
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace plat::kern::testing {
namespace {

// The objects the peer's "die-at" scenario makes; "scene.orphan" is first held by a process the
// test kills, and "scene.shared" is held by the test.
const std::vector<std::wstring> kSceneNames = {L"Global\\scene.event", L"Global\\scene.mutex", L"Global\\scene.orphan",
                                               L"Global\\scene.sem", L"Global\\scene.left"};

// The fault points a test case goes through, from `first` to `last` (0: to the end of the scenario);
// a few cases of some dozens each, so that they run side by side.
struct Points {
  uint32_t first, last;
};

class TableRepairTest : public KernelTest, public ::testing::WithParamInterface<Points> {
 protected:
  // How many more named objects this process can create now (each a fresh one); closes them again.
  size_t Room() {
    std::vector<Handle> fill;
    size_t notFresh = 0;
    for (;;) {
      const std::wstring name = L"Global\\fill." + std::to_wstring(fill.size());
      HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
      if (h == nullptr) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        break;
      }
      if (GetLastError() != ERROR_SUCCESS) ++notFresh;
      fill.emplace_back(h);
    }
    EXPECT_EQ(notFresh, 0u) << "names of fresh objects were taken";
    return fill.size();
  }

  // Each name makes a fresh object of its own, of any kind, that no other name reaches.
  void ExpectNamesFreshAndApart() {
    std::vector<Handle> events;
    for (const auto& name : kSceneNames) {
      SCOPED_TRACE(::testing::Message() << std::string(name.begin(), name.end()));
      Handle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
      ASSERT_TRUE(mutex);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
      mutex.reset();
      events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
      ASSERT_TRUE(events.back());
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    for (size_t i = 0; i < events.size(); ++i) {
      ASSERT_TRUE(SetEvent(events[i].get()));
      for (size_t j = 0; j < events.size(); ++j) {
        EXPECT_EQ(WaitForSingleObject(events[j].get(), 0), i == j ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
            << "set " << i << ", looked at " << j;
      }
      ASSERT_TRUE(ResetEvent(events[i].get()));
    }
  }
};

// The peer kills itself at each point in turn where a change to the table is half made, until it
// runs its scenario to the end. After each death the table must be whole: the dead process's
// objects gone, every name its own object's, and every slot usable again.
TEST_P(TableRepairTest, ProcessKilledInsideTheTableLockLeavesItWhole) {
  const Points points = GetParam();
  Handle shared(CreateEventW(nullptr, TRUE, TRUE, L"Global\\scene.shared"));
  Handle ready(CreateSemaphoreW(nullptr, 0, 100, L"peer.ready"));
  ASSERT_TRUE(shared && ready);
  const size_t room = Room();
  bool ranToTheEnd = false;
  uint32_t point = points.first;
  for (; !ranToTheEnd && point <= (points.last != 0 ? points.last : 1000); ++point) {
    SCOPED_TRACE(::testing::Message() << "killed at point " << point);
    {
      Peer holder({"hold-event", "Global\\scene.orphan", "stay"});
      ASSERT_EQ(WaitForSingleObject(ready.get(), kPatienceMs), WAIT_OBJECT_0);
      holder.Kill();
    }
    const int code = Peer({"die-at", std::to_string(point)}).Join();
    ASSERT_TRUE(code == 0 || code == -1) << "the scenario failed with " << code;
    ranToTheEnd = code == 0;
    ExpectNamesFreshAndApart();
    // The object this process holds is still its own, and still set.
    Handle again(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\scene.shared"));
    ASSERT_TRUE(again);
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(again.get()));
    EXPECT_EQ(WaitForSingleObject(shared.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(shared.get()));
    EXPECT_EQ(Room(), room) << "slots were lost";
    if (HasFailure()) break;
  }
  // The scenario passes every point the cases name, and ends within the last case.
  EXPECT_EQ(ranToTheEnd, points.last == 0);
}

INSTANTIATE_TEST_SUITE_P(Points, TableRepairTest, ::testing::Values(Points{1, 30}, Points{31, 60}, Points{61, 0}),
                         [](const auto& info) { return "From" + std::to_string(info.param.first); });

}  // namespace
}  // namespace plat::kern::testing
