// The remembered answers of the database path mapping: whatever changed on the disk, in the
// system root or in the current folder since a path was last mapped, the answer is the full
// mapping's, and a path mapped again costs one stat.
#include "platform/base/mappedfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/ownerfiles.h"
#include "platform/base/paths.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "platform/base/tests/current_folder_scope.h"

namespace {

namespace fs = std::filesystem;

// What a mapping answered: the host path and, for a file that exists, which file it is.
struct Answer {
  bool mapped = false;
  std::string host;
  bool exists = false;
  plat::FileIdentity identity;
};

// The full mapping's answer, and the file behind it.
Answer FullMapping(const std::string& path) {
  Answer a;
  std::wstring wide;
  if (!plat::Utf8ToWide(path, wide) || !plat::MapPath(wide, a.host)) return {};
  a.mapped = true;
  struct stat st {};
  a.exists = stat(a.host.c_str(), &st) == 0;
  if (a.exists) a.identity = plat::IdentityOf(st);
  return a;
}

// The database mapping's answer, which may come from memory. It knows the file only when it
// found it by the path's own spelling.
Answer DatabaseMapping(const std::string& path) {
  Answer a;
  struct stat st {};
  a.mapped = plat::MapDatabasePath(path.c_str(), a.host, st, a.exists);
  if (a.exists) a.identity = plat::IdentityOf(st);
  return a;
}

void ExpectSameAnswer(const std::string& path, const std::string& label) {
  const Answer full = FullMapping(path);
  const Answer got = DatabaseMapping(path);
  ASSERT_EQ(got.mapped, full.mapped) << label;
  if (!full.mapped) return;
  EXPECT_EQ(got.host, full.host) << label;
  if (got.exists) {
    EXPECT_TRUE(full.exists) << label;
    EXPECT_EQ(got.identity, full.identity) << label << ": another file than the one the path leads to";
  }
}

// A machine for one case: its system root, and what a case may put in its place.
struct Machine {
  plat::testing::TempSysroot root;
  CurrentFolderScope cwd;  // put back once the root is this machine's again
  std::optional<plat::testing::TempSysroot> otherRoot;
  std::optional<plat::testing::ScopedEnv> noRoot;

  void Make(const std::string& relative) {
    fs::create_directories(fs::path(root.Host(relative)).parent_path());
    std::ofstream(root.Host(relative)) << relative;
  }
  void Rename(const std::string& from, const std::string& to) { fs::rename(root.Host(from), root.Host(to)); }
  void Remove(const std::string& relative) { fs::remove_all(root.Host(relative)); }
};

TEST(MappedFiles, AnswerIsTheFullMappingsAfterEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the system root
    std::string cwd;                 // set before the first mapping when not empty
    std::string path;
    std::function<void(Machine&)> change;
  };
  const std::string db = "C:\\Data\\client.db";
  const std::vector<Case> cases = {
      {"nothing changed", {"c/Data/client.db"}, "", db, [](Machine&) {}},
      {"the file removed, another spelling left",
       {"c/Data/client.db", "c/Data/CLIENT.DB"},
       "",
       db,
       [](Machine& m) { m.Remove("c/Data/client.db"); }},
      {"the file removed, nothing left",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) { m.Remove("c/Data/client.db"); }},
      {"the file replaced by another",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) {
         m.Make("c/Data/new.tmp");
         m.Rename("c/Data/new.tmp", "c/Data/client.db");
       }},
      {"the file renamed, another spelling made",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) {
         m.Rename("c/Data/client.db", "c/Data/old.db");
         m.Make("c/Data/Client.db");
       }},
      {"a folder on the way renamed to another spelling",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) { m.Rename("c/Data", "c/DATA"); }},
      {"a folder on the way removed, another spelling left",
       {"c/Data/client.db", "c/data/client.db"},
       "",
       db,
       [](Machine& m) { m.Remove("c/Data"); }},
      {"the exact spelling made after another was found",
       {"c/data/client.db"},
       "",
       db,
       [](Machine& m) { m.Make("c/Data/client.db"); }},
      {"the system root changed",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) {
         m.otherRoot.emplace();
         fs::create_directories(m.otherRoot->Host("c/Data"));
         std::ofstream(m.otherRoot->Host("c/Data/client.db")) << "other";
       }},
      {"the system root unset",
       {"c/Data/client.db"},
       "",
       db,
       [](Machine& m) { m.noRoot.emplace("AGENT_SYSROOT", nullptr); }},
      {"the drive removed", {"d/Keep/client.db"}, "", "D:\\Keep\\client.db", [](Machine& m) { m.Remove("d"); }},
      {"a relative path after the current folder moved",
       {"c/One/client.db", "c/Two/client.db"},
       "C:\\One",
       "client.db",
       [](Machine&) { ASSERT_TRUE(plat::SetCurrentDirectoryPath(L"C:\\Two")); }},
      {"a drive-relative path, its file replaced",
       {"c/Data/client.db"},
       "",
       "C:Data\\client.db",
       [](Machine& m) {
         m.Make("c/Data/new.tmp");
         m.Rename("c/Data/new.tmp", "c/Data/client.db");
       }},
  };
  for (const Case& c : cases) {
    Machine machine;
    for (const std::string& file : c.files) machine.Make(file);
    if (!c.cwd.empty()) {
      std::wstring wide;
      ASSERT_TRUE(plat::Utf8ToWide(c.cwd, wide));
      ASSERT_TRUE(plat::SetCurrentDirectoryPath(wide)) << c.name;
    }
    ExpectSameAnswer(c.path, std::string(c.name) + " (first mapping)");
    ExpectSameAnswer(c.path, std::string(c.name) + " (mapped again)");
    c.change(machine);
    ExpectSameAnswer(c.path, c.name);
    ExpectSameAnswer(c.path, std::string(c.name) + " (after the change, again)");
  }
}

// Counts the calls that the mapping makes of the disk.
class CountingFs : public plat::HostFsWrapper {
 public:
  CountingFs() : HostFsWrapper(plat::DefaultHostFs()) {}
  int Stat(const std::string& p, struct stat* st) override {
    ++stats;
    return target_.Stat(p, st);
  }
  int ReadDir(const std::string& p, std::vector<std::string>& n) override {
    ++folderReads;
    return target_.ReadDir(p, n);
  }
  std::atomic<int> stats{0};
  std::atomic<int> folderReads{0};
};

// A path mapped again costs one stat; an answer found by another spelling is never remembered,
// as a file of the path's own spelling made later would win over it.
TEST(MappedFiles, RemembersOnlyExactSpellingsAtOneStatEach) {
  plat::testing::TempSysroot root;
  fs::create_directories(root.Host("c/Data"));
  std::ofstream(root.Host("c/Data/client.db")) << "x";
  CountingFs counting;
  plat::testing::ScopedHostFs scope(counting);
  struct Case {
    const char* path;
    bool remembered;
  };
  for (const Case& c : std::vector<Case>{{"C:\\Data\\client.db", true}, {"c:\\DATA\\Client.db", false}}) {
    ExpectSameAnswer(c.path, c.path);
    counting.stats = 0;
    counting.folderReads = 0;
    const Answer again = DatabaseMapping(c.path);
    const int stats = counting.stats;
    const int folderReads = counting.folderReads;
    EXPECT_EQ(again.host, FullMapping(c.path).host) << c.path;
    if (c.remembered) {
      EXPECT_EQ(stats, 1) << c.path;
      EXPECT_EQ(folderReads, 0) << c.path;
    } else {
      EXPECT_GT(folderReads, 0) << c.path;
    }
  }
}

// Threads map more paths than are remembered while one replaces a file over and over: every
// answer is the file's host path, whichever copy of it the stat saw.
TEST(MappedFiles, ThreadsGetTheirOwnAnswers) {
  plat::testing::TempSysroot root;
  constexpr int kPaths = 12;
  std::vector<std::string> paths;
  std::vector<std::string> hosts;
  for (int i = 0; i < kPaths; ++i) {
    const std::string name = "db" + std::to_string(i) + ".db";
    fs::create_directories(root.Host("c/Data"));
    std::ofstream(root.Host("c/Data/" + name)) << name;
    paths.push_back("C:\\Data\\" + name);
    hosts.push_back(root.Host("c/Data/" + name));
  }
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    const std::string temp = root.Host("c/Data/next.tmp");
    while (!stop) {
      std::ofstream(temp) << "next";
      fs::rename(temp, hosts[0]);
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        const int i = (round + t) % kPaths;
        const Answer got = DatabaseMapping(paths[i]);
        if (!got.mapped || got.host != hosts[i]) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop = true;
  replacer.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
