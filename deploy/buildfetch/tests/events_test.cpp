/*
 * Tests how a single-instance event is created, detected and destroyed, using a second process to
 * hold the competing names. HeldEvent starts the helper program with a pipe on each side, so a
 * test goes on once the helper has reported its event and the event goes away when the object
 * dies. CreateEventEx and DestroyEventEx share one set of output pointers, which the tests check
 * after each step. Logging stays on throughout, so the last error is checked with log writes in
 * play.
 */
#include "deploy/buildfetch/events.h"

#include "deploy/buildfetch/bflog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/testing/testkit.h"

namespace buildfetch {
namespace {

// A process of its own that holds a named event while this object lives.
class HeldEvent {
 public:
  // A failed start shows as ready() returning false, never as an exception, so callers must assert
  // on it.
  explicit HeldEvent(const std::string& name) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // If the child kept its copy of this write end, its standard input would never reach end of
      // file and the destructor would wait forever.
      close(toChild[1]);
      close(fromChild[0]);
      execl(EVENTHOLDER_PROGRAM, EVENTHOLDER_PROGRAM, name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, the read below returns 0 instead of blocking when the child
    // exits early, for instance with 127 after a failed exec.
    close(fromChild[1]);
    input_ = toChild[1];
    char ready[6] = {};
    ready_ = read(fromChild[0], ready, 5) == 5 && std::string(ready) == "ready";
    close(fromChild[0]);
  }
  // The order matters: closing the pipe ends the helper's input loop, and the wait then returns
  // only once the process, and its hold on the event, is gone.
  ~HeldEvent() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
};

// With the log on, so that its file calls run between the event call and the caller's read of
// the last error.
class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    std::filesystem::create_directories(root_.Host("c/Agent/EventLog"));
    InitLog(L"C:\\Agent\\");
    SetLogLevel(kLogError | kLogInfo | kLogWarn, 0);
  }
  ~EventsTest() override { SetLogLevel(0, 0); }

  plat::testing::TempSysroot root_;
};

TEST_F(EventsTest, AlreadyRunningSeesEveryVersionedName) {
  struct Case {
    const char* held;  // null: none
    bool running;
  };
  const Case cases[] = {
      {"Global\\buildfetch_1.0", true},
      {"Global\\buildfetch_1.0 7.60", true},
      {"Global\\buildfetch_1.0 7.6", true},
      {"Global\\buildfetch_1.0 3.50", true},
      {"Global\\buildfetch_1.0 10.9", true},  // the last of the 34 names
      {"Global\\buildfetch_1.0 10.10", false},
      {"Global\\buildfetch_1.0 7.61", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    // Scoped to one round, so the helper has exited before the next case looks for a name.
    std::optional<HeldEvent> held;
    if (c.held != nullptr) {
      held.emplace(c.held);
      ASSERT_TRUE(held->ready()) << c.held;
    }
    EXPECT_EQ(IsAlreadyRunning(kSingleInstanceEvent), c.running) << (c.held ? c.held : "none");
  }
  EXPECT_FALSE(IsAlreadyRunning(nullptr));
}

TEST_F(EventsTest, CreateReturnsAnExistingEventWith183) {
  HeldEvent held("Global\\buildfetch_1.0");
  ASSERT_TRUE(held.ready());
  SECURITY_ATTRIBUTES* attributes = nullptr;
  PSID sid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HANDLE event = CreateEventEx(&attributes, &sid, &acl, &descriptor, kSingleInstanceEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(attributes, nullptr);
  EXPECT_TRUE(DestroyEventEx(&attributes, &sid, &acl, &descriptor, &event));
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(attributes, nullptr);
  EXPECT_EQ(sid, nullptr);
  EXPECT_TRUE(DestroyEventEx(&attributes, &sid, &acl, &descriptor, &event));  // frees nothing more
}

TEST_F(EventsTest, CreatedEventIsSeenUntilDestroyed) {
  SECURITY_ATTRIBUTES* attributes = nullptr;
  PSID sid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Clears whatever the fixture's calls left behind, so a nonzero value below can only come from
  // CreateEventEx.
  SetLastError(0);
  HANDLE event = CreateEventEx(&attributes, &sid, &acl, &descriptor, kSingleInstanceEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_NE(descriptor, nullptr);
  EXPECT_EQ(attributes->lpSecurityDescriptor, descriptor);
  EXPECT_TRUE(IsAlreadyRunning(kSingleInstanceEvent));
  EXPECT_TRUE(DestroyEventEx(&attributes, &sid, &acl, &descriptor, &event));
  // The destroyed handle was the last one, so the name no longer exists.
  EXPECT_FALSE(IsAlreadyRunning(kSingleInstanceEvent));
  EXPECT_FALSE(DestroyEventEx(nullptr, &sid, &acl, &descriptor, &event));
  EXPECT_EQ(CreateEventEx(&attributes, &sid, &acl, nullptr, kSingleInstanceEvent), nullptr);
}

}  // namespace
}  // namespace buildfetch
