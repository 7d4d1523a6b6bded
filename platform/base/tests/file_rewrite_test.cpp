// Rewriting a file under the writers' lock: what is created and kept, what fails, writers in many
// threads and processes at once, and the temporary files of writers that were killed.
#include "platform/base/file_rewrite.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_info.h"
#include "platform/base/files.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/textconv.h"
#include "platform/base/tests/writer_processes.h"
#include "platform/testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using plat::EditOutcome;
using plat::RewriteStep;
using plat::testing::ForkedChild;
using plat::testing::ReadHostFile;
using plat::testing::TempFilesIn;
using plat::testing::WriteHostFile;

// Names the same file as Host() in the fixture below: drive C is the folder c under the temporary
// root, so tests write through this path and check the result on the host.
constexpr const wchar_t* kPath = L"C:\\Data\\state.dat";

// An edit that replaces the content with a fixed text.
plat::FileEdit Put(const std::string& text) {
  // The text is captured by copy, so the edit stays valid after the caller's string is gone. It
  // ignores the current content and so works on a missing file too.
  return [text](const std::string*, std::string& out) {
    out = text;
    return EditOutcome::kReplace;
  };
}

// An edit that adds one to the decimal number in the file (none: 0).
EditOutcome Increment(const std::string* current, std::string& out) {
  // A null pointer counts as 0, so the first writer stores 1. std::stol throws on text that does
  // not start with a number, an empty file included.
  const long value = current ? std::stol(*current) : 0;
  out = std::to_string(value + 1);
  return EditOutcome::kReplace;
}

// Masks off the file type and keeps the permission bits. A file that cannot be examined gives 0,
// which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The framework builds a new fixture for each test, so each starts with an empty Data folder.
// Tests rely on that when they count entries.
class FileRewrite : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Folder()); }
  std::string Folder() const { return root_.Host("c/Data"); }
  std::string Host() const { return root_.Host("c/Data/state.dat"); }
  // Counts everything directly in the folder, subfolders and temporary files included, so a
  // temporary file left behind shows up as one entry too many.
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()));
  }

  plat::testing::TempSysroot root_;
};

// The three answers of an edit are tried in turn on one file. The order matters: append needs the
// "first" written before it, and the refusal is checked against "first+second".
TEST_F(FileRewrite, EditSeesTheFileAndDecidesWhatHappens) {
  // No file: the edit is told so, and keeping creates nothing.
  bool sawNone = false;
  auto keep = [&](const std::string* current, std::string&) {
    sawNone = current == nullptr;
    return EditOutcome::kKeep;
  };
  EXPECT_TRUE(plat::RewriteFile(kPath, keep).ok());
  EXPECT_TRUE(sawNone);
  // Not even a temporary file stays behind when the edit keeps a file that does not exist.
  EXPECT_EQ(Entries(), 0u);

  ASSERT_TRUE(plat::RewriteFile(kPath, Put("first")).ok());
  EXPECT_EQ(ReadHostFile(Host()), "first");
  std::string seen;
  auto append = [&](const std::string* current, std::string& out) {
    // The rewrite before this one created the file, so current is not null here.
    seen = *current;
    out = *current + "+second";
    return EditOutcome::kReplace;
  };
  ASSERT_TRUE(plat::RewriteFile(kPath, append).ok());
  EXPECT_EQ(seen, "first");
  EXPECT_EQ(ReadHostFile(Host()), "first+second");

  // Fills in new content and still refuses, to show that the text is dropped. The error set here
  // must reach the caller both in the result and as the last error.
  auto refuse = [](const std::string*, std::string& out) {
    out = "never";
    SetLastError(ERROR_INVALID_DATA);
    return EditOutcome::kRefuse;
  };
  const plat::RewriteResult refused = plat::RewriteFile(kPath, refuse);
  EXPECT_EQ(refused.failed, RewriteStep::kEdit);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(ReadHostFile(Host()), "first+second");
  EXPECT_EQ(Entries(), 1u);
}

// First come refusals caused by the path, the file or the options, then faults injected into the
// host's file system. Either way the old content must survive and the result must name the step
// that failed.
TEST_F(FileRewrite, FailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    // Sets up the obstacle for one case. It runs after the file has been reset to "old" with mode
    // 0600.
    std::function<void()> arrange;
    std::wstring path;
    plat::RewriteOptions options;
    RewriteStep step;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"folder missing", [] {}, L"C:\\Nowhere\\state.dat", {}, RewriteStep::kOpen, ERROR_PATH_NOT_FOUND},
      {"read-only file", [&] { chmod(Host().c_str(), 0444); }, kPath, {}, RewriteStep::kOpen, ERROR_ACCESS_DENIED},
      {"a folder in its place",
       [&] { fs::create_directories(root_.Host("c/Data/dir")); },
       L"C:\\Data\\dir",
       {},
       RewriteStep::kOpen,
       ERROR_ACCESS_DENIED},
      {"larger than allowed", [] {}, kPath, {.maxBytes = 2}, RewriteStep::kRead, ERROR_INVALID_DATA},
      {"path too long", [] {}, L"C:\\" + std::wstring(300, L'p'), {}, RewriteStep::kOpen, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(Host(), "old");
    chmod(Host().c_str(), 0600);
    // Must come after the chmod above, which would otherwise undo the read-only mode one case
    // sets.
    c.arrange();
    const plat::RewriteResult r = plat::RewriteFile(c.path.c_str(), Put("new"), c.options);
    EXPECT_EQ(r.failed, c.step);
    EXPECT_EQ(r.error, c.error);
    // Also holds for the cases that name another path: state.dat is not touched by a failure
    // elsewhere.
    EXPECT_EQ(ReadHostFile(Host()), "old");
    // Gives write permission back after the read-only case, so that the next round can write the
    // file again.
    chmod(Host().c_str(), 0600);
  }
  // Exactly the limit is read.
  EXPECT_TRUE(plat::RewriteFile(kPath, Put("new"), {.maxBytes = 3}).ok());

  // Writing, flushing or renaming fails: no temporary file is left either.
  for (size_t room : {size_t{0}, size_t{2}}) {
    WriteHostFile(Host(), "old");
    // With room 0 nothing can be written; with room 2 only the start of the 100 bytes fits, so a
    // partly written temporary file has to be cleaned up.
    plat::testing::FullDisk disk(room);
    // Declared after the disk it uses, so it is destroyed first and the fault ends before the disk
    // object does.
    plat::testing::ScopedHostFs scoped(disk);
    const plat::RewriteResult r = plat::RewriteFile(kPath, Put(std::string(100, 'n')));
    EXPECT_EQ(r.failed, RewriteStep::kWrite);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_DISK_FULL));
  }
  {
    plat::testing::FailingRename renames(EACCES);
    plat::testing::ScopedHostFs scoped(renames);
    // A failed rename is reported as the write step, for an existing file here and for a new one
    // on the next line. Neither fresh.dat nor a temporary file may remain, as the entry count
    // below confirms.
    EXPECT_EQ(plat::RewriteFile(kPath, Put("new")).failed, RewriteStep::kWrite);
    EXPECT_EQ(plat::RewriteFile(L"C:\\Data\\fresh.dat", Put("new")).failed, RewriteStep::kWrite);
  }
  EXPECT_EQ(ReadHostFile(Host()), "old");
  EXPECT_EQ(Entries(), 2u);  // the file and the folder one case put in the way
}

// A host that records the flags and mode of every file created.
class CreationLog : public plat::HostFsWrapper {
 public:
  // Passes calls on to the default host file system, so rewrites under the log have their real
  // effect.
  CreationLog() : HostFsWrapper(plat::DefaultHostFs()) {}
  int Open(const std::string& p, int f, mode_t m) override {
    // The entry is added before the call is passed on, so an attempt to create a file is recorded
    // even if it fails.
    if ((f & O_CREAT) != 0) created.push_back({p, f, m});
    return target_.Open(p, f, m);
  }
  struct Entry {
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Entry> created;
};

TEST_F(FileRewrite, NewFilesAreTheOwnersOnlyAndRewritesKeepTheMode) {
  const mode_t umaskWas = umask(0);  // a mode must not depend on the caller's mask
  struct Case {
    const char* name;
    mode_t before;  // 0: no file
    bool ownerOnly;
    mode_t after;
  } cases[] = {
      {"new file", 0, false, 0600},       {"new secret file", 0, true, 0600},
      {"shared file", 0644, false, 0644}, {"group file", 0640, false, 0640},
      {"secret file", 0644, true, 0600},  {"secret file for the group", 0660, true, 0600},
      {"owner only", 0600, false, 0600},
  };
  // Each round starts from a removed file and, where the case asks for one, a file with exactly
  // the given mode. An existing mode is kept unless ownerOnly is set: 0640 stays 0640, while 0660
  // with ownerOnly becomes 0600.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Host());
    if (c.before != 0) {
      WriteHostFile(Host(), "old");
      chmod(Host().c_str(), c.before);
    }
    // A new log for each case keeps the count of created files at one. It lives outside the inner
    // block so that it can be read after the normal host is back.
    CreationLog log;
    {
      plat::testing::ScopedHostFs scoped(log);
      ASSERT_TRUE(plat::RewriteFile(kPath, Put("new"), {.ownerOnly = c.ownerOnly}).ok());
    }
    EXPECT_EQ(ModeOf(Host()), c.after);
    // The temporary file is created exclusively, readable by the owner only from the start.
    ASSERT_EQ(log.created.size(), 1u);
    // With O_EXCL, creation fails if the name already exists, so a writer never opens another
    // writer's temporary file as its own.
    EXPECT_NE(log.created[0].flags & O_EXCL, 0);
    // This holds even for a file that ends as 0644 or 0640, so the wider mode has to be set after
    // creation.
    EXPECT_EQ(log.created[0].mode, 0600u);
    EXPECT_NE(log.created[0].path.find("/state.dat.~"), std::string::npos) << log.created[0].path;
  }
  // The mask belongs to the whole process, so tests that run later would otherwise inherit 0.
  umask(umaskWas);
}

// The rewrite puts a new host file in place by renaming, so attributes and creation time survive
// only if they are carried over to it.
TEST_F(FileRewrite, KeepsAttributesAndCreationTime) {
  WriteHostFile(Host(), "old");
  ASSERT_TRUE(SetFileAttributesW(kPath, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  struct stat st;
  ASSERT_EQ(stat(Host().c_str(), &st), 0);
  const int64_t created = 132000000000000000;
  ASSERT_TRUE(plat::files::StoreCreationTime(Host(), st, created));
  ASSERT_TRUE(plat::RewriteFile(kPath, Put("new")).ok());
  // The details are read again because the path now leads to another host file than the one
  // examined before the rewrite.
  ASSERT_EQ(stat(Host().c_str(), &st), 0);
  // Only the two bits set above are compared; other attributes the system may report do not matter
  // here.
  EXPECT_EQ(GetFileAttributesW(kPath) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(plat::files::CreationTimeOf(Host(), st), created);
}

// The system's entry over the same rewrite: what the routine sees, how each answer ends, and the
// step a failure names.
TEST_F(FileRewrite, WindowsEntryAnswersThroughItsRoutine) {
  // One object serves as both script and record: it holds the answer to give and notes what the
  // routine was handed. The constructor takes only the script, so a table row needs three values.
  struct Routine {
    Routine(DWORD a, const char* r, DWORD e) : answer(a), replacement(r), error(e) {}
    DWORD answer;
    const char* replacement;  // null: hands back a null pointer with a size
    DWORD error;              // set before answering, when not ERROR_SUCCESS
    bool called = false;
    bool sawFile = false;
    std::string seen;
    // Static, so that it can be passed as a plain function pointer; the object to work on arrives
    // through context.
    static DWORD Call(const BYTE* content, SIZE_T bytes, const BYTE** out, SIZE_T* outBytes, void* context) {
      auto& r = *static_cast<Routine*>(context);
      r.called = true;
      // A null pointer means there is no file. An empty file arrives as a non-null pointer with
      // size 0, which the case "an empty file is a file" depends on.
      r.sawFile = content != nullptr;
      if (content != nullptr) r.seen.assign(reinterpret_cast<const char*>(content), bytes);
      *out = reinterpret_cast<const BYTE*>(r.replacement);
      *outBytes = r.replacement != nullptr ? std::char_traits<char>::length(r.replacement) : 3;
      // Left alone when the case gives no reason, which lets "refused without one" show that the
      // caller then gets ERROR_INVALID_DATA.
      if (r.error != ERROR_SUCCESS) SetLastError(r.error);
      return r.answer;
    }
  };
  struct Case {
    const char* name;
    const char* before;  // null: no file
    std::wstring path;
    DWORD flags;
    SIZE_T maxBytes;
    Routine routine;
    bool ok;
    DWORD step;
    DWORD error;
    const char* after;  // null: no file
  };
  const std::vector<Case> cases = {
      {"keeping nothing creates nothing",
       nullptr,
       kPath,
       0,
       0,
       {REWRITE_FILE_KEEP, "x", 0},
       true,
       REWRITE_STEP_NONE,
       ERROR_SUCCESS,
       nullptr},
      {"a new file",
       nullptr,
       kPath,
       0,
       0,
       {REWRITE_FILE_REPLACE, "first", 0},
       true,
       REWRITE_STEP_NONE,
       ERROR_SUCCESS,
       "first"},
      {"an empty file is a file",
       "",
       kPath,
       0,
       0,
       {REWRITE_FILE_REPLACE, "x", 0},
       true,
       REWRITE_STEP_NONE,
       ERROR_SUCCESS,
       "x"},
      {"replaced", "old", kPath, 0, 0, {REWRITE_FILE_REPLACE, "new", 0}, true, REWRITE_STEP_NONE, ERROR_SUCCESS, "new"},
      {"emptied", "old", kPath, 0, 0, {REWRITE_FILE_REPLACE, "", 0}, true, REWRITE_STEP_NONE, ERROR_SUCCESS, ""},
      {"refused with a reason",
       "old",
       kPath,
       0,
       0,
       {REWRITE_FILE_REFUSE, "new", ERROR_BAD_FORMAT},
       false,
       REWRITE_STEP_EDIT,
       ERROR_BAD_FORMAT,
       "old"},
      {"refused without one",
       "old",
       kPath,
       0,
       0,
       {REWRITE_FILE_REFUSE, "new", 0},
       false,
       REWRITE_STEP_EDIT,
       ERROR_INVALID_DATA,
       "old"},
      {"an unknown answer",
       "old",
       kPath,
       0,
       0,
       {7, "new", 0},
       false,
       REWRITE_STEP_EDIT,
       ERROR_INVALID_PARAMETER,
       "old"},
      {"content that is not there",
       "old",
       kPath,
       0,
       0,
       {REWRITE_FILE_REPLACE, nullptr, 0},
       false,
       REWRITE_STEP_EDIT,
       ERROR_INVALID_PARAMETER,
       "old"},
      {"larger than allowed",
       "old",
       kPath,
       0,
       2,
       {REWRITE_FILE_REPLACE, "new", 0},
       false,
       REWRITE_STEP_READ,
       ERROR_INVALID_DATA,
       "old"},
      {"exactly the limit",
       "old",
       kPath,
       0,
       3,
       {REWRITE_FILE_REPLACE, "new", 0},
       true,
       REWRITE_STEP_NONE,
       ERROR_SUCCESS,
       "new"},
      {"folder missing",
       "old",
       L"C:\\Nowhere\\state.dat",
       0,
       0,
       {REWRITE_FILE_REPLACE, "new", 0},
       false,
       REWRITE_STEP_OPEN,
       ERROR_PATH_NOT_FOUND,
       "old"},
      {"unknown flags",
       "old",
       kPath,
       0x80,
       0,
       {REWRITE_FILE_REPLACE, "new", 0},
       false,
       REWRITE_STEP_OPEN,
       ERROR_INVALID_PARAMETER,
       "old"},
  };
  // Taken by value because the table is const while the routine writes its record into the case.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Host());
    if (c.before != nullptr) WriteHostFile(Host(), c.before);
    // A start value that no case expects, so the check below proves that the step is filled in on
    // success as well.
    DWORD step = 99;
    EXPECT_EQ(RewriteFileW(c.path.c_str(), c.flags, c.maxBytes, &Routine::Call, &c.routine, &step),
              c.ok ? TRUE : FALSE);
    EXPECT_EQ(step, c.step);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // A call can fail at the open or read step before there is anything to hand to the routine, so
    // its record is compared only if it ran.
    if (c.routine.called) {
      EXPECT_EQ(c.routine.sawFile, c.before != nullptr);
      EXPECT_EQ(c.routine.seen, c.before != nullptr ? c.before : "");
    }
    EXPECT_EQ(fs::exists(Host()), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(ReadHostFile(Host()), c.after);
    }
    EXPECT_EQ(Entries(), c.after != nullptr ? 1u : 0u) << "no temporary file stays";
  }

  Routine put{REWRITE_FILE_REPLACE, "secret", 0};
  // A missing routine is refused. The step pointer may be null too, here and in the successful
  // calls below.
  EXPECT_FALSE(RewriteFileW(kPath, 0, 0, nullptr, &put, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  WriteHostFile(Host(), "old");
  chmod(Host().c_str(), 0644);
  ASSERT_TRUE(RewriteFileW(kPath, 0, 0, &Routine::Call, &put, nullptr));
  EXPECT_EQ(ModeOf(Host()), 0644u);
  // The flag narrows the 0644 that the call before it kept to 0600.
  ASSERT_TRUE(RewriteFileW(kPath, REWRITE_FILE_OWNER_ONLY, 0, &Routine::Call, &put, nullptr));
  EXPECT_EQ(ModeOf(Host()), 0600u);
}

// Processes and threads add one each, many times, to a number in a file that starts missing. A
// change read before another writer's rename and written after it would lose that writer's one.
TEST_F(FileRewrite, WritersInManyProcessesAndThreadsLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 3;
  constexpr int kRounds = 40;
  // Holds the children back until all of them have been started, so that their rewrites overlap.
  plat::testing::StartSignal start;
  std::vector<std::unique_ptr<ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ForkedChild>([&] {
      if (!start.Wait()) return 2;
      // Shared by the threads of one child, hence atomic. Each child has its own count, since a
      // fork copies memory.
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kRounds; ++i) {
            if (!plat::RewriteFile(kPath, Increment).ok()) ++failures;
          }
        });
      }
      // The threads use variables of this function by reference, so they must end before it
      // returns.
      for (auto& thread : threads) thread.join();
      // A child makes 3 * 40 = 120 rewrites, so even if all fail the count fits in an exit status,
      // which holds values up to 255.
      return failures.load();
    }));
  }
  start.Go();
  // Meanwhile every read sees a whole number written by some writer.
  int torn = 0;
  // Watches only while the first child runs. The others may take longer, so the final number is
  // checked after waiting for each of them.
  while (children.front()->Running()) {
    // Until the first rename there is no file, which counts as 0. Once it exists no writer removes
    // it, so it cannot vanish between the check and the read.
    const std::string text = fs::exists(Host()) ? ReadHostFile(Host()) : "0";
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) ++torn;
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(torn, 0);
  // 4 processes * 3 threads * 40 rounds = 480. A lost update would leave a smaller number.
  EXPECT_EQ(ReadHostFile(Host()), std::to_string(kProcesses * kThreads * kRounds));
  EXPECT_EQ(Entries(), 1u);
}

// Covers the sweep in three stages: leftovers of killed writers, files whose writer still runs,
// and the same file once that writer has died.
TEST_F(FileRewrite, TemporaryFilesOfKilledWritersAreSweptAndRunningWritersKept) {
  WriteHostFile(Host(), "0");
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([] { plat::RewriteFile(L"C:\\Data\\other.dat", Put("x")); }));
  ASSERT_EQ(TempFilesIn(Folder()).size(), 1u);
  // The next writer in the folder, of whichever file, sweeps it before it is killed in turn.
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([] { plat::RewriteFile(kPath, Increment); }));
  const std::vector<std::string> left = TempFilesIn(Folder());
  // One file and not two: the second writer removed the first one's leftover and then left its
  // own.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("state.dat.~", 0), 0u) << left[0];
  EXPECT_EQ(ReadHostFile(Host()), "0") << "the killed writer changed nothing";

  // A writer that is still running: a child waiting, and this very process.
  plat::testing::StartSignal never;
  // Waits for a signal that is not sent, so it stays alive until it is killed below.
  ForkedChild running([&] { return never.Wait() ? 0 : 1; });
  uint64_t childStart = 0;
  uint64_t ownStart = 0;
  // A temporary name holds the process id and its start time. Both are needed, because the system
  // hands out an id again after its process has ended.
  ASSERT_TRUE(plat::ProcessStartTime(running.pid(), childStart));
  ASSERT_TRUE(plat::ProcessStartTime(getpid(), ownStart));
  const std::string live = plat::RewriteTempName(Host(), running.pid(), childStart, 7, 1);
  const std::string own = plat::RewriteTempName(Host(), getpid(), ownStart, 7, 1);
  // Its process id, but a process started at another time: that writer is gone.
  const std::string reused = plat::RewriteTempName(Host(), running.pid(), childStart + 1, 7, 1);
  // Names that only look alike are no temporary files of a writer.
  const std::vector<std::string> others = {"notes.tmp", "a.~12.tmp", "b.~x.1.2.3.tmp", "c.~1.2.3.4.tmp.bak"};
  for (const auto& path : {live, own, reused}) WriteHostFile(path, "partial");
  for (const auto& name : others) WriteHostFile(Folder() + "/" + name, "mine");

  // This one rewrite must sort all the planted files: it removes reused and the killed writer's
  // file, keeps live and own, and leaves the similar names alone.
  ASSERT_TRUE(plat::RewriteFile(kPath, Increment).ok());
  EXPECT_EQ(ReadHostFile(Host()), "1");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(Folder() + "/" + left[0])) << "the killed writer's";
  for (const auto& name : others) EXPECT_TRUE(fs::exists(Folder() + "/" + name)) << name;

  kill(running.pid(), SIGKILL);
  // A killed process keeps its id until its parent has waited for it, so this comes before the
  // rewrite that should find the writer gone.
  running.Wait();
  ASSERT_TRUE(plat::RewriteFile(kPath, Increment).ok());
  EXPECT_FALSE(fs::exists(live));
  // This process is still running, so its file is kept by the sweep and has to be removed by hand.
  EXPECT_TRUE(fs::exists(own));
  fs::remove(own);
}

// Needs no fixture, since names are only built here and no file is created.
TEST(FileRewriteNames, TemporaryNamesFitTheHost) {
  // The suffix checked below takes 20 characters, and 250 + 20 = 270 exceeds the host's 255 for
  // one name. So at most 235 of the letters can stay.
  const std::string longName(250, 'n');
  const std::string temp = plat::RewriteTempName("/x/" + longName, 123, 456, 789, 10);
  // Drops the 3 characters of "/x/", as the limit applies to the name and not to the whole path.
  const std::string name = temp.substr(3);
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.rfind(".~123.456.789.10.tmp"), name.size() - 20);
  // A long name is cut at the start of a character.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  const std::string cut = plat::RewriteTempName("/x/" + wide, 1, 2, 3, 4).substr(3);
  std::wstring text;
  EXPECT_TRUE(plat::Utf8ToWide(cut, text));
}

}  // namespace
